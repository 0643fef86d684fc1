/*
 * Supplies the factory rows for alarm, solar, preheat, dew point, filter, mold risk, spot-price
 * and neural network blocks, among others. Each row ties a type number and a name to the five
 * functions of that block, without borrowing from another row. LogicsBlocks_Register hands the
 * getter to the factory, which can then obtain the table and its length. The data is constant and
 * shared by all callers.
 */
#include <iterator>

#include "logic/blocks/booking.hpp"
#include "logic/blocks/comfort.hpp"
#include "logic/blocks/filters.hpp"
#include "logic/blocks/library.hpp"
#include "logic/blocks/localalarms.hpp"
#include "logic/blocks/neuralnetwork.hpp"
#include "logic/blocks/preheat.hpp"
#include "logic/blocks/solar.hpp"
#include "logic/blocks/spotprice.hpp"

namespace {

// Sorted by type number.
const LogicsBlockType kComfortBlocks[] = {
    {305, "BinaryAlarm", Logics_BinaryAlarm_Initialize, Logics_BinaryAlarm_GetInputPtr,
     Logics_BinaryAlarm_GetOutputPtr, Logics_BinaryAlarm_Work, Logics_BinaryAlarm_Dispose},
    {608, "TaviBokning", Logics_TaviBokning_Initialize, Logics_TaviBokning_GetInputPtr,
     Logics_TaviBokning_GetOutputPtr, Logics_TaviBokning_Work, Logics_TaviBokning_Dispose},
    {609, "Solar", Logics_Solar_Initialize, Logics_Solar_GetInputPtr, Logics_Solar_GetOutputPtr, Logics_Solar_Work,
     Logics_Solar_Dispose},
    {615, "PreheatPlanner", Logics_PreheatPlanner_Initialize, Logics_PreheatPlanner_GetInputPtr,
     Logics_PreheatPlanner_GetOutputPtr, Logics_PreheatPlanner_Work, Logics_PreheatPlanner_Dispose},
    {707, "Dewpoint", Logics_Dewpoint_Initialize, Logics_Dewpoint_GetInputPtr, Logics_Dewpoint_GetOutputPtr,
     Logics_Dewpoint_Work, Logics_Dewpoint_Dispose},
    {714, "AnalogFilter", Logics_AnalogFilter_Initialize, Logics_AnalogFilter_GetInputPtr,
     Logics_AnalogFilter_GetOutputPtr, Logics_AnalogFilter_Work, Logics_AnalogFilter_Dispose},
    {1303, "AnalogAlarm", Logics_AnalogAlarm_Initialize, Logics_AnalogAlarm_GetInputPtr,
     Logics_AnalogAlarm_GetOutputPtr, Logics_AnalogAlarm_Work, Logics_AnalogAlarm_Dispose},
    {1304, "MoldRisk", Logics_MoldRisk_Initialize, Logics_MoldRisk_GetInputPtr, Logics_MoldRisk_GetOutputPtr,
     Logics_MoldRisk_Work, Logics_MoldRisk_Dispose},
    {1401, "Spotprice", Logics_Spotprice_Initialize, Logics_Spotprice_GetInputPtr, Logics_Spotprice_GetOutputPtr,
     Logics_Spotprice_Work, Logics_Spotprice_Dispose},
    {1402, "SpotpriceDisplacement", Logics_SpotpriceDisplacement_Initialize,
     Logics_SpotpriceDisplacement_GetInputPtr, Logics_SpotpriceDisplacement_GetOutputPtr,
     Logics_SpotpriceDisplacement_Work, Logics_SpotpriceDisplacement_Dispose},
    {1403, "SpotpriceSelector", Logics_SpotpriceSelector_Initialize, Logics_SpotpriceSelector_GetInputPtr,
     Logics_SpotpriceSelector_GetOutputPtr, Logics_SpotpriceSelector_Work, Logics_SpotpriceSelector_Dispose},
    {1501, "NeuralNetwork", Logics_NeuralNetwork_Initialize, Logics_NeuralNetwork_GetInputPtr,
     Logics_NeuralNetwork_GetOutputPtr, Logics_NeuralNetwork_Work, Logics_NeuralNetwork_Dispose},
};

}  // namespace

// These types are reached through the registered getter; LogicsBlocks_FindType does not search
// this table and returns null for 714, for example. The pointer stays valid for the whole process.
const LogicsBlockType* LogicsBlocks_GetComfortTypes(uint32_t* count) {
  // A null count is allowed when only the table is wanted. The length, 12 at present, comes from
  // the array itself, so rows can be added without touching this function.
  if (count) *count = static_cast<uint32_t>(std::size(kComfortBlocks));
  return kComfortBlocks;
}
