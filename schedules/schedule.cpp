#include "schedules/schedule.hpp"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/atomic_file.hpp"
#include "foundation/clock.hpp"
#include "foundation/json_extend.hpp"
#include "foundation/jsontext.hpp"
#include "foundation/log.hpp"
#include "foundation/uuid.hpp"

// The index is the bit in m_WeekDays: "sun" is bit 0 and "all" is bit 7, the 0x80 that the
// evaluation and the writer test.
const char* const wScheduleV2Item_DaysStr[8] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", "all"};
// The index is the month less one. Reading and writing both use these spellings, "okt" included,
// so changing one would make existing ranges unreadable.
const char* const wScheduleV2Item_MonthStr[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                  "jul", "aug", "sep", "okt", "nov", "dec"};
// The index is the value of m_Holidays.
const char* const wScheduleV2Item_HolidaysStr[4] = {"ignore", "exclude", "include", "only"};
const char* const wScheduleV2Item_EventStr[7] = {"unknown", "added", "edited", "activated",
                                                 "unactivated", "ended", "deleted"};
// The index is the event number passed to wScheduleV2_WriteEvent.
const char* const wScheduleV2_EventStr[7] = {"unknown",         "itemAdded", "itemEdited", "itemActivated",
                                             "itemUnactivated", "itemEnded", "itemDeleted"};

namespace {

// The attribute lets the compiler check the arguments against the format.
void Appendf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into a small buffer first and goes to the heap only for longer text. A formatting error
// appends nothing.
void Appendf(std::string* out, const char* format, ...) {
  char small[256];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  if (n < 0) return;
  // n leaves out the terminator: 255 characters fit the buffer, 256 do not.
  if (static_cast<size_t>(n) < sizeof small) {
    out->append(small, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  // The first vsnprintf used up the argument list, so it has to be started again.
  va_start(ap, format);
  vsnprintf(big.data(), big.size(), format, ap);
  va_end(ap);
  out->append(big.data(), static_cast<size_t>(n));
}

std::string Escaped(const std::string& text) {
  std::string out;
  wScheduleV2_AppendEscaped(&out, text.data(), text.size());
  return out;
}

// The writer's form of a date: the local date, with its time when that is not midnight (so
// a rewrite never moves a date to midnight). No date (epoch 0) is written as the local date
// of epoch 0, as files always had it.
const char* DateText(const DateTime& d) {
  // Static because a pointer into it is returned. In the other cases the pointer leads into d and
  // lives only as long as d does.
  static DateTime zero;
  if (d.m_Epoch == 0) {
    // Rendered each time: it depends on the zone.
    DateTime_SetEpoch(&zero, 0);
    return zero.m_Local.m_Date;
  }
  if (strcmp(d.m_Local.m_Time, "00:00:00") == 0) return d.m_Local.m_Date;
  return d.m_Local.m_DateTime;
}

// A date-time text read as local time. 0 read; 1 missing (or not a string); -1 unparsable.
int ReadDate(const json_value* node, const char* key, DateTime* out) {
  const char* text = nullptr;
  // The result code and the pointer are both tested, so text is known to be set below.
  if (json_extend_getStringValueByName(node, key, &text) != 0 || !text) return 1;
  DateTime d{};
  if (DateTime_ParseLocal(&d, text) != 0) return -1;
  // The texts are rebuilt from the instant, so what is written back always parses to the
  // same instant ("2026-0-0 1152:00:00" is read, but its copied texts would not be).
  DateTime_SetEpoch(&d, d.m_Epoch);
  // A date whose text cannot be rebuilt could not be written back either, so it counts as
  // unparsable.
  if (d.m_Local.m_DateTime[0] == '\0') return -1;
  *out = d;
  return 0;
}

// A date that may be absent. The writer's "no date" is the local date of epoch 0, which
// east of UTC reads back as a real instant (and west of UTC a 1970-01-01 text does): any
// date before 1970-01-02 is therefore no date.
bool IsNoDate(const DateTime& d) {
  // tm_year counts from 1900. At five hours west of UTC epoch 0 reads as 1969-12-31, caught by the
  // year; east of UTC it is 1970-01-01, caught by the day.
  const struct tm& tm = d.m_Local.m_TM;
  return d.m_Epoch == 0 || tm.tm_year < 70 || (tm.tm_year == 70 && tm.tm_mon == 0 && tm.tm_mday < 2);
}

// Leaves in *out either a real date or an empty one, whatever it returns. Callers for whom a
// missing date is fine can therefore ignore the result.
int ReadOptionalDate(const json_value* node, const char* key, DateTime* out) {
  DateTime d{};
  int rc = ReadDate(node, key, &d);
  if (rc == 0 && IsNoDate(d)) rc = -1;
  *out = rc == 0 ? d : DateTime{};
  return rc;
}

// Uses the codes of ReadDate: 0 read, 1 missing, -1 unparsable.
int ReadTime(const json_value* node, const char* key, wScheduleV2TimeOfDay* out) {
  const char* text = nullptr;
  if (json_extend_getStringValueByName(node, key, &text) != 0 || !text) return 1;
  return wScheduleV2_ParseTimeOfDay(out, text) == 0 ? 0 : -1;
}

// Cuts at a byte count. The evaluation compares these names with the schedule's output names,
// which are cut as well.
std::string CutName(const char* text) {
  size_t n = strnlen(text, wScheduleV2_NameMax);
  return std::string(text, n);
}

// The item being read is not in the list yet, so it cannot match itself.
bool ItemUuidTaken(const wScheduleV2* s, const uint8_t uuid[16]) {
  for (LinkedList_Node* n = s->m_Items.m_First; n; n = n->m_Next) {
    auto* it = static_cast<wScheduleV2Item*>(n->m_Value);
    if (memcmp(it->m_Uuid, uuid, 16) == 0) return true;
  }
  return false;
}

// Splits the result of the uuid functions: 16 raw bytes, then 36 characters and the terminator.
// Both forms are set together so that they cannot drift apart.
void SetUuid(uint8_t bytes[16], char text[37], const uint8_t out[uuid_OutputSize]) {
  memcpy(bytes, out, 16);
  memcpy(text, out + 16, 37);
}

// Every section below reads its part of an item and, on a defect, repairs what it read and
// records the defect's code; sections run in file order, so the last defect found is kept.

void ReadItemTexts(const json_value* node, wScheduleV2Item* item, uint32_t* code) {
  const char* text = nullptr;
  if (json_extend_getStringValueByName(node, "title", &text) == 0 && text) {
    item->m_Title = text;
  } else {
    item->m_Title = "No title";
    *code = wScheduleV2Item_Code_TitleMissing;
  }
  if (json_extend_getStringValueByName(node, "description", &text) == 0 && text) {
    item->m_Description = text;
  } else {
    *code = wScheduleV2Item_Code_DescriptionMissing;
  }
  bool flag = false;
  if (json_extend_getBoolValueByName(node, "external", &flag) == 0) item->m_External = flag ? 1 : 0;
}

void ReadItemHolidays(const json_value* node, wScheduleV2Item* item, uint32_t* code) {
  item->m_Holidays = 0;
  const char* text = nullptr;
  if (json_extend_getStringValueByName(node, "holidays", &text) != 0 || !text) {
    *code = wScheduleV2Item_Code_HolidaysMissing;
    return;
  }
  bool known = false;
  for (uint8_t i = 0; i < 4; ++i) {
    if (strcmp(text, wScheduleV2Item_HolidaysStr[i]) == 0) {
      item->m_Holidays = i;
      known = true;
    }
  }
  if (!known) *code = wScheduleV2Item_Code_HolidaysUnknown;
}

void ReadItemOutputs(const json_value* node, wScheduleV2Item* item, uint32_t* code) {
  json_value* array = nullptr;
  if (json_extend_getArrayByName(node, "outputs", &array) != 0) {
    *code = wScheduleV2Item_Code_OutputsBad;
    return;
  }
  for (unsigned i = 0; i < array->u.array.length; ++i) {
    const json_value* e = array->u.array.values[i];
    if (e->type != json_string) {
      *code = wScheduleV2Item_Code_OutputsBad;
      continue;
    }
    if (e->u.string.ptr[0] == '\0') continue;
    item->m_Outputs.push_back(CutName(e->u.string.ptr));
  }
}

void ReadItemPriority(const json_value* node, wScheduleV2Item* item, uint32_t* code) {
  int priority = 0;
  if (json_extend_getIntValueByName(node, "priority", &priority) == 0)
    item->m_Priority = priority;
  else
    *code = wScheduleV2Item_Code_PriorityMissing;
}

// A number, or a text that is one. False for anything else.
bool ReadNumber(const json_value* num, double* v) {
  if (num->type == json_integer) {
    *v = static_cast<double>(num->u.integer);
    return true;
  }
  if (num->type == json_double) {
    *v = num->u.dbl;
    return true;
  }
  if (num->type != json_string || num->u.string.length == 0) return false;
  char* end = nullptr;
  errno = 0;
  *v = strtod(num->u.string.ptr, &end);
  return end && *end == '\0' && end != num->u.string.ptr;
}

void ReadItemValue(const json_value* node, wScheduleV2Item* item, uint32_t* code) {
  json_value* value = nullptr;
  if (json_extend_getNodeByName(node, "value", &value) != 0 || value->type != json_object) {
    *code = wScheduleV2Item_Code_ValueMissing;
    return;
  }
  bool enabled = false;
  double v = 0;
  bool good = true;
  if (json_extend_getBoolValueByName(value, "enabled", &enabled) != 0) {
    good = false;
    *code = wScheduleV2Item_Code_ValueEnabledMissing;
  }
  json_value* num = nullptr;
  const bool numGood = json_extend_getNodeByName(value, "value", &num) == 0 && ReadNumber(num, &v);
  // JSON has no NaN or infinity, and the reader refuses the long digit strings "%2.4lf"
  // gives huge values: such a value could never be read back.
  if (!numGood || !std::isfinite(v) || std::fabs(v) >= 1e15) {
    good = false;
    *code = wScheduleV2Item_Code_ValueBad;
  }
  if (good) {
    item->m_ValueEnabled = enabled ? 1 : 0;
    item->m_Value = v;
  }
}

void ReadExcludedRanges(const json_value* excludes, wScheduleV2Item* item, uint32_t* code) {
  json_value* array = nullptr;
  if (json_extend_getArrayByName(excludes, "range", &array) != 0) return;
  for (unsigned i = 0; i < array->u.array.length; ++i) {
    const json_value* e = array->u.array.values[i];
    wScheduleV2DateRange r{};
    int a = ReadDate(e, "start", &r.m_Start);
    int b = ReadDate(e, "end", &r.m_End);
    if (a == 1 || b == 1) {
      *code = wScheduleV2Item_Code_RangePartMissing;
      continue;
    }
    if (a != 0 || b != 0) {
      *code = wScheduleV2Item_Code_RangeUnparsable;
      continue;
    }
    item->m_ExcludedRanges.push_back(r);
  }
}

// An excluded event; its move is kept only with both "move" and "end" readable.
void ReadExcludedEvent(const json_value* e, wScheduleV2Item* item, uint32_t* code) {
  wScheduleV2ExcludedEvent ev{};
  int a = ReadDate(e, "start", &ev.m_Start);
  if (a != 0) {
    *code = a == 1 ? wScheduleV2Item_Code_EventStartMissing : wScheduleV2Item_Code_EventStartUnparsable;
    return;
  }
  const char* move = nullptr;
  const char* end = nullptr;
  json_extend_getStringValueByName(e, "move", &move);
  json_extend_getStringValueByName(e, "end", &end);
  if (move && end && *move && *end) {
    if (ReadOptionalDate(e, "move", &ev.m_Move) != 0 || ReadOptionalDate(e, "end", &ev.m_End) != 0) {
      ev.m_Move = DateTime{};
      ev.m_End = DateTime{};
      *code = wScheduleV2Item_Code_EventMoveBad;
    }
  }
  if (ev.m_Move.m_Epoch && ev.m_End.m_Epoch)
    wrintf("A move is append to list: %s > %s - %s\r\n", ev.m_Start.m_Local.m_DateTime, ev.m_Move.m_Local.m_DateTime,
           ev.m_End.m_Local.m_DateTime);
  else
    wrintf("A exclude is append to list: %s\r\n", ev.m_Start.m_Local.m_DateTime);
  item->m_ExcludedEvents.push_back(ev);
}

void ReadItemExcludes(const json_value* node, wScheduleV2Item* item, uint32_t* code) {
  json_value* excludes = nullptr;
  if (json_extend_getNodeByName(node, "excludes", &excludes) != 0 || excludes->type != json_object) {
    *code = wScheduleV2Item_Code_ExcludesMissing;
    return;
  }
  ReadExcludedRanges(excludes, item, code);
  json_value* array = nullptr;
  if (json_extend_getArrayByName(excludes, "event", &array) != 0) return;
  for (unsigned i = 0; i < array->u.array.length; ++i) ReadExcludedEvent(array->u.array.values[i], item, code);
}

void ReadOncePlan(const json_value* repeat, wScheduleV2Item* item) {
  item->m_RepeatType = wScheduleV2Item_Repeat_Once;
  json_value* time = nullptr;
  if (json_extend_getNodeByName(repeat, "time", &time) == 0 && time->type == json_object &&
      ReadTime(time, "start", &item->m_Once.m_Start) == 0 && ReadTime(time, "end", &item->m_Once.m_End) == 0) {
    item->m_HasOncePlan = 1;
    wrintf("Once time read OK > %s > %s\r\n", item->m_Once.m_Start.m_Local.m_Time, item->m_Once.m_End.m_Local.m_Time);
  }
}

void ReadWeekDays(const json_value* repeat, wScheduleV2Item* item, uint32_t* code) {
  json_value* array = nullptr;
  if (json_extend_getArrayByName(repeat, "days", &array) != 0) {
    *code = wScheduleV2Item_Code_DaysMissing;
    return;
  }
  for (unsigned i = 0; i < array->u.array.length; ++i) {
    const json_value* e = array->u.array.values[i];
    bool known = false;
    if (e->type == json_string) {
      for (int d = 0; d < 8; ++d) {
        if (strcmp(e->u.string.ptr, wScheduleV2Item_DaysStr[d]) == 0) {
          item->m_WeekDays |= static_cast<uint8_t>(1u << d);
          known = true;
        }
      }
    }
    if (!known) *code = wScheduleV2Item_Code_DaysUnknown;
  }
}

void ReadWeekTimes(const json_value* repeat, wScheduleV2Item* item, uint32_t* code) {
  json_value* array = nullptr;
  if (json_extend_getArrayByName(repeat, "time", &array) != 0) {
    *code = wScheduleV2Item_Code_TimeMissing;
    return;
  }
  for (unsigned i = 0; i < array->u.array.length; ++i) {
    const json_value* e = array->u.array.values[i];
    wScheduleV2TimeWindow w{};
    int a = ReadTime(e, "start", &w.m_Start);
    int b = ReadTime(e, "end", &w.m_End);
    if (a == 1 || b == 1) {
      *code = wScheduleV2Item_Code_TimePartMissing;
      continue;
    }
    if (a != 0 || b != 0) {
      *code = wScheduleV2Item_Code_TimeUnparsable;
      continue;
    }
    item->m_WeekTimes.push_back(w);
  }
}

void ReadWeekRanges(const json_value* repeat, wScheduleV2Item* item, uint32_t* code) {
  json_value* array = nullptr;
  if (json_extend_getArrayByName(repeat, "range", &array) != 0) {
    *code = wScheduleV2Item_Code_WeekRangeMissing;
    return;
  }
  for (unsigned i = 0; i < array->u.array.length; ++i) {
    const json_value* e = array->u.array.values[i];
    const char* st = nullptr;
    const char* en = nullptr;
    json_extend_getStringValueByName(e, "start", &st);
    json_extend_getStringValueByName(e, "end", &en);
    if (!st || !en) {
      *code = wScheduleV2Item_Code_WeekRangePartMissing;
      continue;
    }
    wScheduleV2MonthDay md{};
    if (wScheduleV2Item_ParseMonthDay(st, &md.m_StartMonth, &md.m_StartDay) != 0 ||
        wScheduleV2Item_ParseMonthDay(en, &md.m_EndMonth, &md.m_EndDay) != 0) {
      *code = wScheduleV2Item_Code_WeekRangeUnparsable;
      continue;
    }
    item->m_WeekRanges.push_back(md);
  }
}

void ReadWeekPlan(const json_value* repeat, wScheduleV2Item* item, uint32_t* code) {
  item->m_RepeatType = wScheduleV2Item_Repeat_Week;
  item->m_HasWeekPlan = 1;
  unsigned every = 1;
  if (json_extend_getUIntValueByName(repeat, "every", &every) == 0 && every >= 1 && every <= 255)
    item->m_WeekEvery = static_cast<uint8_t>(every);
  else
    item->m_WeekEvery = 1;
  ReadWeekDays(repeat, item, code);
  ReadWeekTimes(repeat, item, code);
  ReadWeekRanges(repeat, item, code);
}

void ReadItemRepeat(const json_value* node, wScheduleV2Item* item, uint32_t* code) {
  json_value* repeat = nullptr;
  if (json_extend_getNodeByName(node, "repeat", &repeat) != 0 || repeat->type != json_object) {
    *code = wScheduleV2Item_Code_RepeatMissing;
    return;
  }
  const char* text = nullptr;
  if (json_extend_getStringValueByName(repeat, "type", &text) != 0 || !text) {
    *code = wScheduleV2Item_Code_RepeatTypeMissing;
  } else if (strcmp(text, "once") == 0) {
    ReadOncePlan(repeat, item);
  } else if (strcmp(text, "week") == 0) {
    ReadWeekPlan(repeat, item, code);
  } else {
    *code = wScheduleV2Item_Code_RepeatTypeUnknown;
  }
}

// Reads one element of "items". 0 and *out set; -1 the item is dropped (counted as an error):
// not an object, a uuid another item has, or no start date.
int ReadItem(wScheduleV2* s, const json_value* node, wScheduleV2Item** out) {
  *out = nullptr;
  if (!node || node->type != json_object) return -1;
  uint8_t id[uuid_OutputSize];
  uint32_t code = wScheduleV2Item_Code_None;
  const char* text = nullptr;
  int rc = json_extend_getStringValueByName(node, "uuid", &text);
  if (rc == 0 && text && uuid_Validate(text) == 1 && uuid_Parse(id, text) == 0) {
    if (ItemUuidTaken(s, id)) return -1;
  } else {
    uuid_Generate(id);
    code = (rc == -2 || rc == -1) ? wScheduleV2Item_Code_UuidMissing : wScheduleV2Item_Code_UuidInvalid;
  }
  wScheduleV2Item* item = wScheduleV2Item_Create(s);
  if (!item) return -1;
  SetUuid(item->m_Uuid, item->m_UuidText, id);
  ReadItemTexts(node, item, &code);
  if (ReadDate(node, "startDate", &item->m_StartDate) != 0) {
    wScheduleV2Item_Dispose(item);
    return -1;
  }
  ReadOptionalDate(node, "endDate", &item->m_EndDate);
  ReadItemHolidays(node, item, &code);
  ReadItemOutputs(node, item, &code);
  ReadItemPriority(node, item, &code);
  ReadItemValue(node, item, &code);
  ReadItemExcludes(node, item, &code);
  ReadItemRepeat(node, item, &code);

  item->m_LoadCode = code;
  wrintf("wScheduleV2Item.needSave: %u\r\n", code);
  if (code != wScheduleV2Item_Code_None) item->m_Changed = 1;
  wrintf("wScheduleV2Item_Initialize(%s)\r\n>\"%s\" %s > %s\r\n", item->m_UuidText, item->m_Title.c_str(),
         item->m_StartDate.m_Local.m_DateTime, item->m_EndDate.m_Local.m_DateTime);
  *out = item;
  return 0;
}

}  // namespace

void wScheduleV2_AppendEscaped(std::string* out, const char* text, size_t length) {
  JsonText_AppendEscaped(out, text, length);
}

// Returns 0, the parser's own error, or -4 for a time out of range. *out is written only on
// success.
int wScheduleV2_ParseTimeOfDay(wScheduleV2TimeOfDay* out, const char* text) {
  DateTime_Part part{};
  int rc = DateTime_Internal_Parse(&part, text);
  if (rc != 0) return rc;
  const struct tm& tm = part.m_TM;
  // 24:00:00 is the end of the day.
  bool endOfDay = tm.tm_hour == 24 && tm.tm_min == 0 && tm.tm_sec == 0;
  // 24:00:00 is the one value allowed past 23:59:59; 24:00:01 is refused. It lets a window run up
  // to midnight.
  if (!endOfDay && (tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 ||
                    tm.tm_sec > 59))
    return -4;
  // Written back as HH:MM:SS whatever form it was read from ("08:00" included).
  snprintf(part.m_Time, sizeof part.m_Time, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  out->m_Local = part;
  out->m_Hour = tm.tm_hour;
  out->m_Minute = tm.tm_min;
  out->m_Second = tm.tm_sec;
  return 0;
}

// Reads "feb,15" as month 2 and day 15. The month must be in lower case as in the table, and the
// outputs stay untouched on failure.
int wScheduleV2Item_ParseMonthDay(const char* text, uint8_t* month, uint8_t* day) {
  if (!text) return -1;
  // %3c stores three characters without a terminator; the fourth byte stays zero.
  char name[4] = {0, 0, 0, 0};
  unsigned d = 0;
  if (sscanf(text, "%3c,%u", name, &d) != 2) return -1;
  for (int m = 0; m < 12; ++m) {
    if (memcmp(name, wScheduleV2Item_MonthStr[m], 3) == 0) {
      // Only the width of the byte is checked here. A day past the end of its month rolls over
      // later in mktime: feb,30 becomes 2 March, or 1 March in a leap year.
      if (d > 255) return -1;
      if (month) *month = static_cast<uint8_t>(m + 1);
      if (day) *day = static_cast<uint8_t>(d);
      return 0;
    }
  }
  return -1;
}

// The item points to its schedule but is not in its list; adding it is the caller's step, and
// until then the caller must release it.
wScheduleV2Item* wScheduleV2Item_Create(wScheduleV2* schedule) {
  auto* item = new (std::nothrow) wScheduleV2Item{};
  if (!item) return nullptr;
  item->m_Schedule = schedule;
  item->m_WeekEvery = 1;
  return item;
}

void wScheduleV2Item_Dispose(wScheduleV2Item* item) { delete item; }

// Makes an empty schedule that is neither loaded nor in the manager's list. Null names become
// empty ones.
wScheduleV2* wScheduleV2_Create(wSchedulesV2* manager, const char* uuidText, const char* name,
                                const char* const outputNames[wScheduleV2_OutputCount]) {
  auto* s = new (std::nothrow) wScheduleV2{};
  if (!s) return nullptr;
  s->m_Manager = manager;
  uint8_t id[uuid_OutputSize];
  if (!uuidText || uuid_Validate(uuidText) != 1 || uuid_Parse(id, uuidText) != 0) uuid_Generate(id);
  SetUuid(s->m_Uuid, s->m_UuidText, id);
  s->m_Name = name ? name : "";
  // -1 means there is no item to count down to, which holds until the first evaluation.
  s->m_SecondsToNext = -1;
  s->m_SecondsToEnd = -1;
  for (int i = 0; i < wScheduleV2_OutputCount; ++i) {
    const char* n = outputNames ? outputNames[i] : nullptr;
    snprintf(s->m_OutputName[i], sizeof s->m_OutputName[i], "%.32s", n ? n : "");
  }
  const char* folder = manager && manager->m_Folder.m_Str ? manager->m_Folder.m_Str : "wSchedules";
  // The path is built from the UUID text, so it must come after SetUuid. It is set here once and
  // used for loading and saving.
  s->m_Path = std::string(folder) + "/" + s->m_UuidText + ".json";
  return s;
}

// Accepts null. A schedule in the manager's list has to be removed from it before this call, or
// the next evaluation would use freed memory.
void wScheduleV2_Dispose(wScheduleV2* schedule) {
  if (!schedule) return;
  for (LinkedList_Node* n = schedule->m_Items.m_First; n; n = n->m_Next)
    wScheduleV2Item_Dispose(static_cast<wScheduleV2Item*>(n->m_Value));
  // The list does not release its values, so the items go first, while the nodes can still be
  // walked.
  LinkedList_Dispose(&schedule->m_Items);
  delete schedule;
}

// Appends one item as JSON in the layout ReadItem expects. Apart from "external" and a move, the
// keys down to "repeat" are written even when empty, because a missing one would count as a repair
// on the next load.
void wScheduleV2Item_Write(const wScheduleV2Item* item, std::string* t) {
  Appendf(t, "{\r\n");
  Appendf(t, "\t\"uuid\": \"%s\",\r\n", item->m_UuidText);
  Appendf(t, "\t\"title\": \"%s\",\r\n", Escaped(item->m_Title).c_str());
  Appendf(t, "\t\"description\": \"%s\",\r\n", Escaped(item->m_Description).c_str());
  if (item->m_External) Appendf(t, "\t\"external\": true,\r\n");
  Appendf(t, "\t\"startDate\": \"%s\",\r\n", DateText(item->m_StartDate));
  Appendf(t, "\t\"endDate\": \"%s\",\r\n", DateText(item->m_EndDate));
  // The mask keeps the index inside the four names.
  Appendf(t, "\t\"holidays\": \"%s\",\r\n", wScheduleV2Item_HolidaysStr[item->m_Holidays & 3]);
  Appendf(t, "\t\"priority\": %i,\r\n", item->m_Priority);
  Appendf(t, "\t\"outputs\": [\r\n");
  for (size_t i = 0; i < item->m_Outputs.size(); ++i)
    Appendf(t, "\t\t%s\"%s\"\r\n", i == 0 ? "" : ",", Escaped(item->m_Outputs[i]).c_str());
  Appendf(t, "\t],\r\n");
  Appendf(t, "\t\"value\": {\r\n");
  Appendf(t, "\t\t\"enabled\": %s,\r\n", item->m_ValueEnabled ? "true" : "false");
  // Keeps four decimals, so 21.123456 is read back as 21.1235.
  Appendf(t, "\t\t\"value\": %2.4lf\r\n", item->m_Value);
  Appendf(t, "\t},\r\n");
  Appendf(t, "\t\"excludes\": {\r\n");
  Appendf(t, "\t\t\"range\": [\r\n");
  for (size_t i = 0; i < item->m_ExcludedRanges.size(); ++i) {
    const wScheduleV2DateRange& r = item->m_ExcludedRanges[i];
    Appendf(t, "\t\t\t{\r\n");
    Appendf(t, "\t\t\t\t\"start\": \"%s\",\r\n", DateText(r.m_Start));
    Appendf(t, "\t\t\t\t\"end\": \"%s\"\r\n", DateText(r.m_End));
    Appendf(t, "\t\t\t}%s\r\n", i + 1 < item->m_ExcludedRanges.size() ? "," : "");
  }
  Appendf(t, "\t\t],\r\n");
  Appendf(t, "\t\t\"event\": [\r\n");
  for (size_t i = 0; i < item->m_ExcludedEvents.size(); ++i) {
    const wScheduleV2ExcludedEvent& e = item->m_ExcludedEvents[i];
    Appendf(t, "\t\t\t{\r\n");
    Appendf(t, "\t\t\t\t\"start\": \"%s\"\r\n", e.m_Start.m_Local.m_DateTime);
    // The same test the evaluation uses for a move. The commas lead the two lines, so that a plain
    // exclusion ends without one.
    if (e.m_Move.m_Epoch && e.m_End.m_Epoch) {
      Appendf(t, "\t\t\t\t,\"move\": \"%s\"\r\n", e.m_Move.m_Local.m_DateTime);
      Appendf(t, "\t\t\t\t,\"end\": \"%s\"\r\n", e.m_End.m_Local.m_DateTime);
    }
    Appendf(t, "\t\t\t}%s\r\n", i + 1 < item->m_ExcludedEvents.size() ? "," : "");
  }
  Appendf(t, "\t\t]\r\n");
  Appendf(t, "\t},\r\n");
  Appendf(t, "\t\"repeat\": {\r\n");
  if (item->m_RepeatType == wScheduleV2Item_Repeat_Once && item->m_HasOncePlan) {
    Appendf(t, "\t\t\"type\": \"%s\",\r\n", "once");
    Appendf(t, "\t\t\"time\":{\"start\":\"%s\",\"end\":\"%s\"}\r\n", item->m_Once.m_Start.m_Local.m_Time,
            item->m_Once.m_End.m_Local.m_Time);
  } else if (item->m_RepeatType == wScheduleV2Item_Repeat_Week && item->m_HasWeekPlan) {
    Appendf(t, "\t\t\"type\": \"%s\",\r\n", "week");
    Appendf(t, "\t\t\"every\": %u,\r\n", static_cast<unsigned>(item->m_WeekEvery));
    Appendf(t, "\t\t\"days\": [\r\n");
    // "all" covers the single days, so these are not written beside it.
    if (item->m_WeekDays & 0x80) {
      Appendf(t, "\t\t\t\"all\"\r\n");
    } else {
      bool first = true;
      for (int d = 0; d < 7; ++d) {
        if (!(item->m_WeekDays & (1u << d))) continue;
        Appendf(t, "\t\t\t%s\"%s\"\r\n", first ? "" : ",", wScheduleV2Item_DaysStr[d]);
        first = false;
      }
    }
    Appendf(t, "\t\t],\r\n");
    Appendf(t, "\t\t\"time\": [\r\n");
    for (size_t i = 0; i < item->m_WeekTimes.size(); ++i) {
      const wScheduleV2TimeWindow& w = item->m_WeekTimes[i];
      Appendf(t, "\t\t\t{\r\n");
      Appendf(t, "\t\t\t\t\"start\": \"%s\",\r\n", w.m_Start.m_Local.m_Time);
      Appendf(t, "\t\t\t\t\"end\": \"%s\"\r\n", w.m_End.m_Local.m_Time);
      Appendf(t, "\t\t\t}%s\r\n", i + 1 < item->m_WeekTimes.size() ? "," : "");
    }
    Appendf(t, "\t\t],\r\n");
    Appendf(t, "\t\t\"range\": [\r\n");
    for (size_t i = 0; i < item->m_WeekRanges.size(); ++i) {
      const wScheduleV2MonthDay& r = item->m_WeekRanges[i];
      Appendf(t, "\t\t\t{\r\n");
      // Turns months 1 to 12 into 0 to 11: 1 + 11 = 12 gives 0, and 12 + 11 = 23 gives 11. Even a
      // month of 0 stays inside the table.
      Appendf(t, "\t\t\t\t\"start\": \"%s,%u\",\r\n", wScheduleV2Item_MonthStr[(r.m_StartMonth + 11) % 12],
              static_cast<unsigned>(r.m_StartDay));
      Appendf(t, "\t\t\t\t\"end\": \"%s,%u\"\r\n", wScheduleV2Item_MonthStr[(r.m_EndMonth + 11) % 12],
              static_cast<unsigned>(r.m_EndDay));
      Appendf(t, "\t\t\t}%s\r\n", i + 1 < item->m_WeekRanges.size() ? "," : "");
    }
    Appendf(t, "\t\t]\r\n");
  }
  Appendf(t, "\t}\r\n");
  Appendf(t, "}");
}

// Replaces the contents of *t with the whole schedule. The version written is the highest one
// wScheduleV2_Read accepts.
void wScheduleV2_Write(const wScheduleV2* s, std::string* t) {
  t->clear();
  Appendf(t, "{\"version\":%u,\"uuid\":\"%s\",\"name\":\"%s\"", 2u, s->m_UuidText, Escaped(s->m_Name).c_str());
  Appendf(t, ",\"value\":{\"enabled\":%s,\"unit\":\"%s\",\"max\":%2.4lf,\"min\":%2.4lf}",
          s->m_ValueEnabled ? "true" : "false", Escaped(s->m_ValueUnit).c_str(), s->m_ValueMax, s->m_ValueMin);
  Appendf(t, ",\"outputs\":[");
  for (int i = 0; i < wScheduleV2_OutputCount; ++i)
    Appendf(t, "%s\"%s\"", i == 0 ? "" : ",", Escaped(s->m_OutputName[i]).c_str());
  Appendf(t, "]");
  Appendf(t, ",\"items\":[");
  bool first = true;
  for (LinkedList_Node* n = s->m_Items.m_First; n; n = n->m_Next) {
    if (!first) t->push_back(',');
    first = false;
    wScheduleV2Item_Write(static_cast<const wScheduleV2Item*>(n->m_Value), t);
  }
  Appendf(t, "]");
  Appendf(t, "}");
}

// Returns 0 or the error of the file write. After an error the change flags stay set, so the next
// evaluation tries again.
int wScheduleV2_Save(wScheduleV2* s) {
  if (!s) return -1;
  wrintf("wScheduleV2_Save(%s): \r\n", s->m_UuidText);
  std::string text;
  wScheduleV2_Write(s, &text);
  int rc = AtomicFile_Write(s->m_Path.c_str(), text.data(), text.size());
  // An error from syncing the directory is treated as saved; other errors count as a failed write.
  if (rc != 0 && rc != AtomicFile_ErrSyncDir) {
    wrintf("AtomicFile_Write(%s): %i\r\n", s->m_Path.c_str(), rc);
    return rc;
  }
  for (LinkedList_Node* n = s->m_Items.m_First; n; n = n->m_Next)
    static_cast<wScheduleV2Item*>(n->m_Value)->m_Changed = 0;
  s->m_NeedSave = 0;
  return 0;
}

// Appends one line to the schedule's events file, for example "1,86400,itemActivated," followed by
// the item's UUID, or by NULL without an item. Returns 0 or -1.
int wScheduleV2_WriteEvent(wScheduleV2* s, wScheduleV2Item* item, int index) {
  if (!s) return -1;
  // Numbers without a name in the table become 0, "unknown".
  if (index < 0 || index > 6) index = 0;
  const char* folder = s->m_Manager && s->m_Manager->m_Folder.m_Str ? s->m_Manager->m_Folder.m_Str : "wSchedules";
  // The clock read warns when the wall clock has gone backwards; tests stamp their own time.
  uint64_t now = s->m_EventTime ? s->m_EventTime : SystemTime();
  wString line;
  if (wString_Initialize(&line, 96) != 0) return -1;
  wString_sprintf(&line, "%i,%u,%s,%s\r\n", 1, static_cast<unsigned>(now), wScheduleV2_EventStr[index],
                  item ? item->m_UuidText : "NULL");
  std::string path = std::string(folder) + "/" + s->m_UuidText + ".events";
  int rc = wString_AppendToFile(&line, path.c_str());
  // Released before the result is looked at, so a failed append does not leak it.
  wString_Dispose(&line);
  return rc == 0 ? 0 : -1;
}

// Needs an item that still points to its schedule, so it is called before the item is disposed.
int wScheduleV2Item_SetEvent(wScheduleV2Item* item, int index) {
  if (!item) return -1;
  return wScheduleV2_WriteEvent(item->m_Schedule, item, index);
}

int wScheduleV2_Read(wScheduleV2* s, const char* text, size_t length) {
  wrintf("wScheduleV2_Read()\r\n");
  json_settings settings{};
  char error[json_error_max];
  error[0] = '\0';
  json_value* root = json_parse_ex(&settings, text, length, error);
  if (!root || root->type != json_object) {
    wrintf("JSON error: %s\r\n", root ? "not an object" : error);
    if (root) json_value_free(root);
    return wScheduleV2_Load_Invalid;
  }
  unsigned version = 0;
  if (json_extend_getUIntValueByName(root, "version", &version) == 0 && version > 2) {
    json_value_free(root);
    return wScheduleV2_Load_Missing;
  }
  uint32_t code = wScheduleV2_Code_None;
  const char* str = nullptr;
  uint8_t id[uuid_OutputSize];
  if (json_extend_getStringValueByName(root, "uuid", &str) == 0 && str && uuid_Validate(str) == 1 &&
      uuid_Parse(id, str) == 0) {
    SetUuid(s->m_Uuid, s->m_UuidText, id);
  } else {
    uuid_Generate(id);
    SetUuid(s->m_Uuid, s->m_UuidText, id);
    code = wScheduleV2_Code_UuidMade;
  }
  if (json_extend_getStringValueByName(root, "name", &str) == 0 && str) {
    s->m_Name = str;
  } else {
    s->m_Name = "";
    code = wScheduleV2_Code_NameMissing;
  }
  json_value* array = nullptr;
  if (json_extend_getArrayByName(root, "outputs", &array) == 0) {
    int k = 0;
    for (unsigned i = 0; i < array->u.array.length && k < wScheduleV2_OutputCount; ++i) {
      const json_value* e = array->u.array.values[i];
      if (e->type != json_string) continue;
      snprintf(s->m_OutputName[k], sizeof s->m_OutputName[k], "%.32s", e->u.string.ptr);
      ++k;
    }
  }
  if (json_extend_getArrayByName(root, "items", &array) != 0) {
    wrintf("wScheduleV2.needSave = %u\r\n", static_cast<unsigned>(wScheduleV2_Code_ItemsMissing));
    s->m_LoadCode = wScheduleV2_Code_ItemsMissing;
    s->m_NeedSave = 1;
    json_value_free(root);
    return 0;
  }
  int errors = 0;
  for (unsigned i = 0; i < array->u.array.length; ++i) {
    wScheduleV2Item* item = nullptr;
    if (ReadItem(s, array->u.array.values[i], &item) != 0) {
      ++errors;
      continue;
    }
    if (LinkedList_AddLast(&s->m_Items, item) != 0) {
      wScheduleV2Item_Dispose(item);
      ++errors;
      continue;
    }
    if (item->m_Changed) code = wScheduleV2_Code_ItemRepaired;
  }
  json_value_free(root);
  if (errors) {
    wrintf("Warning! Found errors in wScheduleV2 \"%s\"!\r\n", s->m_UuidText);
    wrintf("wScheduleV2.needSave = %u\r\n", static_cast<unsigned>(wScheduleV2_Code_ItemDropped));
    s->m_LoadCode = wScheduleV2_Code_ItemDropped;
    s->m_NeedSave = 1;
  } else {
    wrintf("wScheduleV2.needSave = %u\r\n", code);
    s->m_LoadCode = code;
    s->m_NeedSave = code != 0;
  }
  return 0;
}

// Reads the schedule's file into memory. FirstStep gives up on Invalid but goes on with Missing,
// which stands for both a new schedule and a file of a newer format.
int wScheduleV2_Load(wScheduleV2* s) {
  wrintf("wScheduleV2_Load()\r\n");
  const char* path = s->m_Path.c_str();
  FILE* f = fopen(path, "rb");
  if (!f) {
    // Only a file that does not exist is created anew. Any other failure to open may hide existing
    // data, which a save would overwrite.
    if (errno == ENOENT) {
      wrintf("wScheduleV2_Load(%s): %i\r\n", path, wScheduleV2_Load_Missing);
      wScheduleV2_Save(s);
      wrintf("wScheduleV2 initiated(%s): %s\r\n", s->m_UuidText, s->m_Name.c_str());
      return wScheduleV2_Load_Missing;
    }
    // Unreadable is not missing: the data stays for the integrator.
    wrintf("wScheduleV2_Load(%s): %i\r\n", path, wScheduleV2_Load_Invalid);
    AtomicFile_SetAside(path);
    return wScheduleV2_Load_Invalid;
  }
  std::string text;
  char chunk[8192];
  size_t n;
  bool readError = false;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  // fread returns 0 at the end of the file and on an error alike. Without this test a text cut
  // short by an error would be parsed as if it were complete.
  if (ferror(f)) readError = true;
  fclose(f);
  int rc = readError ? wScheduleV2_Load_Invalid : wScheduleV2_Read(s, text.data(), text.size());
  if (rc == wScheduleV2_Load_Invalid) {
    wrintf("wScheduleV2_Load(%s): %i\r\n", path, rc);
    // The file is already closed here, and the schedule is not saved, so the unreadable content is
    // not overwritten.
    AtomicFile_SetAside(path);
    return rc;
  }
  if (rc == wScheduleV2_Load_Missing) {
    // A newer format: run empty and leave the file as it is.
    wrintf("wScheduleV2_Load(%s): %i\r\n", path, rc);
    wrintf("wScheduleV2 initiated(%s): %s\r\n", s->m_UuidText, s->m_Name.c_str());
    return rc;
  }
  // Writes repairs back at once, so that generated UUIDs and defaults are the same on the next
  // start. The result of the save does not change what loading returns.
  if (s->m_NeedSave) wScheduleV2_Save(s);
  wrintf("wScheduleV2_Load(%s): %i\r\n", path, rc);
  wrintf("wScheduleV2 initiated(%s): %s\r\n", s->m_UuidText, s->m_Name.c_str());
  return rc;
}
