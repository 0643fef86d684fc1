// The factory entries of the light, dimmer and window blocks.

#include <iterator>

#include "logic/blocks/dimmer.hpp"
#include "logic/blocks/library.hpp"
#include "logic/blocks/rgb.hpp"
#include "logic/blocks/window.hpp"

namespace {

// Sorted by type number.
const LogicsBlockType kLightBlocks[] = {
    {105, "RGB", Logics_RGB_Initialize, Logics_RGB_GetInputPtr, Logics_RGB_GetOutputPtr, Logics_RGB_Work,
     Logics_RGB_Dispose},
    {307, "Dimmer", Logics_Dimmer_Initialize, Logics_Dimmer_GetInputPtr, Logics_Dimmer_GetOutputPtr,
     Logics_Dimmer_Work, Logics_Dimmer_Dispose},
    {1201, "Window", Logics_Window_Initialize, Logics_Window_GetInputPtr, Logics_Window_GetOutputPtr,
     Logics_Window_Work, Logics_Window_Dispose},
};

}  // namespace

const LogicsBlockType* LogicsBlocks_GetLightTypes(uint32_t* count) {
  if (count) *count = static_cast<uint32_t>(std::size(kLightBlocks));
  return kLightBlocks;
}
