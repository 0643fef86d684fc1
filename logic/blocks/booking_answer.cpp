/*
 * Parses the JSON body of a booking reply into the block's LogicsBookingAnswer and reports the
 * outcome as a return code. The "success" value picks the path: 1 stores the no-booking marker and
 * its title, 0 stores a booking, and other values are refused. The parsed tree is freed before
 * returning, whichever path was taken.
 */
#include "logic/blocks/booking_answer.hpp"

#include <cstdio>
#include <cstring>

#include "foundation/json_extend.hpp"
#include "foundation/log.hpp"

namespace {

// Copies at most `max` bytes of text, never ending inside a UTF-8 sequence.
void CopyCut(char* out, const char* text, size_t max) {
  size_t n = strlen(text);
  if (n > max) {
    // text[n] is the first byte dropped; if it continues a sequence, the cut moves back to that
    // sequence's lead byte. With max 32 and a two-byte letter at bytes 31 and 32, n becomes 31 and
    // the letter is dropped whole.
    n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace

int LogicsBooking_TakeAnswer(LogicsBookingAnswer* b, const char* body, uint32_t length) {
  json_settings settings{};
  char error[json_error_max];
  error[0] = '\0';
  json_value* root = json_parse_ex(&settings, body, length, error);
  if (!root || root->type != json_object) {
    wrintf("JSON error: %s\r\n", root ? "not an object" : error);
    if (root) json_value_free(root);
    return -1;
  }
  int success = -1;
  if (json_extend_getIntValueByName(root, "success", &success) != 0) success = -1;
  int rc = 0;
  if (success == 1) {
    // m_End and m_Heat keep their old values here; m_Start alone marks that there is no booking.
    b->m_Start = kLogicsBookingNone;
    snprintf(b->m_Title, sizeof b->m_Title, "%s", kLogicsBookingNoTitle);
  } else if (success == 0) {
    unsigned start = 0, end = 0;
    if (json_extend_getUIntValueByName(root, "start", &start) != 0 ||
        json_extend_getUIntValueByName(root, "end", &end) != 0) {
      wrintf("Logics_TaviBokning: Server responded with no \"start\"-node or no \"end\"-node!\r\n");
      rc = -2;
    } else {
      const char* title = nullptr;
      if (json_extend_getStringValueByName(root, "title", &title) != 0 || !title) title = "";
      int heat = 0;
      if (json_extend_getIntValueByName(root, "heat", &heat) != 0) heat = 0;
      CopyCut(b->m_Title, title[0] ? title : "Extern bokning", kLogicsBookingTitleMax);
      b->m_Start = start;
      b->m_End = end;
      b->m_Heat = heat;
    }
  } else {
    wrintf("Logics_TaviBokning: Failed to fetch data. Server responded with error: %i\r\n", success);
    rc = -3;
  }
  json_value_free(root);
  return rc;
}

