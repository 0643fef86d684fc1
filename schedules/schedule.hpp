#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/datetime.hpp"
#include "foundation/linkedlist.hpp"
#include "foundation/wstring.hpp"

// Week schedules: one manager per process, one schedule per schedule block, one file per
// schedule ("wSchedules/<uuid>.json", rewritten whole through the atomic helper) and an
// append-only event log beside it ("wSchedules/<uuid>.events").
//
// All calendar arithmetic is in local time of the process's TZ; times of day are applied
// to a day with the daylight-saving flag left to mktime.

struct StateMachineTask;
struct wScheduleV2;
struct wSchedulesV2;

inline constexpr int wScheduleV2_OutputCount = 8;
inline constexpr int wScheduleV2_NameMax = 32;  // characters of an output name
// Next start and end of an item that has no further occurrence.
inline constexpr uint64_t wScheduleV2_Never = 4294967295u;

extern const char* const wScheduleV2Item_DaysStr[8];
extern const char* const wScheduleV2Item_MonthStr[12];
extern const char* const wScheduleV2Item_HolidaysStr[4];
extern const char* const wScheduleV2Item_EventStr[7];
extern const char* const wScheduleV2_EventStr[7];

enum : int {
  wScheduleV2_Event_Unknown = 0,
  wScheduleV2_Event_Added = 1,
  wScheduleV2_Event_Edited = 2,
  wScheduleV2_Event_Activated = 3,
  wScheduleV2_Event_Unactivated = 4,
  wScheduleV2_Event_Ended = 5,
  wScheduleV2_Event_Deleted = 6,
};

enum : uint8_t {
  wScheduleV2Item_Repeat_None = 0,
  wScheduleV2Item_Repeat_Once = 1,
  wScheduleV2Item_Repeat_Week = 2,
};

enum : uint8_t {
  wScheduleV2Item_State_Compute = 0,
  wScheduleV2Item_State_Waiting = 1,
  wScheduleV2Item_State_Active = 2,
  wScheduleV2Item_State_Ended = 3,
};

// A time of day: the local broken-down time (1970-01-01 at that time) and its seconds.
struct wScheduleV2TimeOfDay {
  DateTime_Part m_Local;
  int m_Hour;
  int m_Minute;
  int m_Second;
};

struct wScheduleV2DateRange {
  DateTime m_Start;
  DateTime m_End;
};

struct wScheduleV2ExcludedEvent {
  DateTime m_Start;
  DateTime m_Move;  // epoch 0: absent
  DateTime m_End;   // epoch 0: absent
};

struct wScheduleV2TimeWindow {
  wScheduleV2TimeOfDay m_Start;
  wScheduleV2TimeOfDay m_End;
};

struct wScheduleV2MonthDay {
  uint8_t m_StartMonth;  // 1-12
  uint8_t m_StartDay;
  uint8_t m_EndMonth;
  uint8_t m_EndDay;
};

struct wScheduleV2Item {
  wScheduleV2* m_Schedule;
  uint8_t m_Changed;  // differs from what is on disk
  uint8_t m_Uuid[16];
  char m_UuidText[37];
  std::string m_Title;
  std::string m_Description;
  uint8_t m_External;
  DateTime m_StartDate;
  DateTime m_EndDate;  // epoch 0: no end date
  uint8_t m_Holidays;  // index into wScheduleV2Item_HolidaysStr
  int32_t m_Priority;
  std::vector<std::string> m_Outputs;
  uint8_t m_ValueEnabled;
  double m_Value;
  std::vector<wScheduleV2DateRange> m_ExcludedRanges;
  std::vector<wScheduleV2ExcludedEvent> m_ExcludedEvents;
  uint8_t m_RepeatType;
  uint8_t m_HasOncePlan;
  wScheduleV2TimeWindow m_Once;
  uint8_t m_HasWeekPlan;
  uint8_t m_WeekDays;  // bit 0 Sunday .. bit 6 Saturday, bit 7 every day
  uint8_t m_WeekEvery;
  std::vector<wScheduleV2TimeWindow> m_WeekTimes;
  std::vector<wScheduleV2MonthDay> m_WeekRanges;
  uint64_t m_NextWork;  // monotonic ms
  DateTime m_NextStart;
  DateTime m_NextEnd;
  uint8_t m_State;
  uint32_t m_LoadCode;  // wScheduleV2Item_LoadCode
};

struct wScheduleV2 {
  wSchedulesV2* m_Manager;
  uint8_t m_Uuid[16];
  char m_UuidText[37];
  std::string m_Path;
  std::string m_Name;
  uint8_t m_ValueEnabled;
  std::string m_ValueUnit;
  double m_ValueMax;
  double m_ValueMin;
  LinkedList m_Items;  // wScheduleV2Item*, file order
  uint8_t m_NeedSave;
  uint8_t m_Disabled;
  uint64_t m_NextWork;  // monotonic ms
  uint8_t m_HasNext;
  uint8_t m_Active;
  wScheduleV2Item* m_BestItem;
  int64_t m_SecondsToNext;
  int64_t m_SecondsToEnd;
  uint8_t m_OutputMask;
  uint8_t m_OutputOn[wScheduleV2_OutputCount];
  char m_OutputName[wScheduleV2_OutputCount][wScheduleV2_NameMax + 1];
  uint32_t m_LoadCode;  // wScheduleV2_LoadCode
  uint64_t m_EventTime;  // wall-clock seconds stamped on event lines; 0: read the clock
};

struct wSchedulesV2 {
  wString m_Folder;
  LinkedList m_Schedules;  // wScheduleV2*
  StateMachineTask* m_Task;
  // The wall clock in milliseconds the task evaluates with (tests replace it).
  uint64_t (*m_WallClockMs)();
};

extern wSchedulesV2* g_wSchedulesV2;

// --- Manager ---------------------------------------------------------------------------

// Creates g_wSchedulesV2 with `folder` ("wSchedules"), its task "wSchedulesV2" and the
// folder on disk, unless it exists. 0 created, 1 already there, -1 no memory or no task,
// -2 the folder cannot be created (the manager then stays absent).
int wSchedulesV2_Initialize(const char* folder);
// Ends g_wSchedulesV2 (its task is disposed by the scheduler); schedules are not released.
void wSchedulesV2_Dispose();
// The task's work: evaluates every schedule due at monotonic time m.
void wSchedulesV2_Work(wSchedulesV2* manager, uint64_t monotonicMs);
// The same at an explicit wall-clock time in whole seconds.
void wSchedulesV2_Evaluate(wSchedulesV2* manager, uint64_t monotonicMs, uint64_t now);
// The schedule whose UUID text is `uuidText`, or null.
wScheduleV2* wSchedulesV2_Find(wSchedulesV2* manager, const char* uuidText);

// --- Schedule --------------------------------------------------------------------------

// A new empty schedule of `manager` (not yet in its list): UUID from uuidText when valid,
// else random; path "<folder>/<uuid>.json". Null when out of memory.
wScheduleV2* wScheduleV2_Create(wSchedulesV2* manager, const char* uuidText, const char* name,
                                const char* const outputNames[wScheduleV2_OutputCount]);
// Releases the schedule and its items (not saved).
void wScheduleV2_Dispose(wScheduleV2* schedule);

// Why an item was rewritten after loading (its m_LoadCode): the defect found last while
// reading it, in reading order. The item is kept with a repaired value.
enum wScheduleV2Item_LoadCode : uint32_t {
  wScheduleV2Item_Code_None = 0,
  wScheduleV2Item_Code_UuidInvalid = 1,           // a new uuid was made
  wScheduleV2Item_Code_UuidMissing = 2,           // a new uuid was made
  wScheduleV2Item_Code_TitleMissing = 3,          // "No title"
  wScheduleV2Item_Code_DescriptionMissing = 4,
  wScheduleV2Item_Code_HolidaysUnknown = 5,       // "ignore"
  wScheduleV2Item_Code_HolidaysMissing = 6,       // "ignore"
  wScheduleV2Item_Code_OutputsBad = 9,            // missing, or an output that is not a text
  wScheduleV2Item_Code_PriorityMissing = 10,      // priority 0
  wScheduleV2Item_Code_ValueBad = 11,             // not a finite number: value off, 0
  wScheduleV2Item_Code_ValueEnabledMissing = 12,  // value off, 0
  wScheduleV2Item_Code_ValueMissing = 13,         // value off, 0
  wScheduleV2Item_Code_RangeUnparsable = 15,      // that excluded range is dropped
  wScheduleV2Item_Code_RangePartMissing = 16,     // that excluded range is dropped
  wScheduleV2Item_Code_EventMoveBad = 17,         // the event is kept without its move
  wScheduleV2Item_Code_EventStartUnparsable = 18, // that excluded event is dropped
  wScheduleV2Item_Code_EventStartMissing = 19,    // that excluded event is dropped
  wScheduleV2Item_Code_ExcludesMissing = 20,
  wScheduleV2Item_Code_DaysUnknown = 21,          // that day is dropped
  wScheduleV2Item_Code_DaysMissing = 22,
  wScheduleV2Item_Code_TimeUnparsable = 23,       // that time window is dropped
  wScheduleV2Item_Code_TimePartMissing = 24,      // that time window is dropped
  wScheduleV2Item_Code_TimeMissing = 25,
  wScheduleV2Item_Code_WeekRangeUnparsable = 26,  // that month-day range is dropped
  wScheduleV2Item_Code_WeekRangePartMissing = 27, // that month-day range is dropped
  wScheduleV2Item_Code_WeekRangeMissing = 28,
  wScheduleV2Item_Code_RepeatTypeUnknown = 29,    // no repeat plan
  wScheduleV2Item_Code_RepeatTypeMissing = 30,    // no repeat plan
  wScheduleV2Item_Code_RepeatMissing = 31,        // no repeat plan
};

// Why a schedule was rewritten after loading (its m_LoadCode).
enum wScheduleV2_LoadCode : uint32_t {
  wScheduleV2_Code_None = 0,
  wScheduleV2_Code_UuidMade = 1,       // no valid uuid: a new one was made
  wScheduleV2_Code_NameMissing = 2,
  wScheduleV2_Code_ItemRepaired = 6,   // an item has a load code of its own
  wScheduleV2_Code_ItemDropped = 7,    // an item could not be read (no start date, a repeated uuid)
  wScheduleV2_Code_ItemsMissing = 8,   // no "items": an empty schedule
};

// Load results.
enum : int {
  wScheduleV2_Load_Ok = 0,
  wScheduleV2_Load_Missing = -2,   // no file (an empty schedule was saved), or a newer version
  wScheduleV2_Load_Invalid = -3,   // unreadable or unparsable: set aside as .bad; no schedule
};
// Loads the schedule's file (see schedule.cpp for the rules). 0, -2 or -3.
int wScheduleV2_Load(wScheduleV2* schedule);
// Reads a schedule from JSON text (the part of loading after the file is read).
// 0 read; -2 a newer version (nothing read); -3 does not parse or is not an object.
int wScheduleV2_Read(wScheduleV2* schedule, const char* text, size_t length);

// Writes the schedule file. 0, or the atomic write's negative code (flags stay set).
int wScheduleV2_Save(wScheduleV2* schedule);
// The whole file text the save writes.
void wScheduleV2_Write(const wScheduleV2* schedule, std::string* text);
// Appends one item's text.
void wScheduleV2Item_Write(const wScheduleV2Item* item, std::string* text);

// Appends one line to "<folder>/<uuid>.events". 0, or -1.
int wScheduleV2_WriteEvent(wScheduleV2* schedule, wScheduleV2Item* item, int index);
int wScheduleV2Item_SetEvent(wScheduleV2Item* item, int index);

// --- Items -----------------------------------------------------------------------------

// "mmm,d" with a month name of wScheduleV2Item_MonthStr. 0, or -1.
int wScheduleV2Item_ParseMonthDay(const char* text, uint8_t* month, uint8_t* day);
wScheduleV2Item* wScheduleV2Item_Create(wScheduleV2* schedule);
void wScheduleV2Item_Dispose(wScheduleV2Item* item);
// Evaluates one item at wall-clock seconds `now` and monotonic ms `monotonicMs`.
void wScheduleV2Item_Work(wScheduleV2Item* item, uint64_t now, uint64_t monotonicMs);
// Recomputes the next occurrence at `now` (state, next start and end); writes events.
void wScheduleV2Item_Recompute(wScheduleV2Item* item, uint64_t now);

// Parses a time of day (any form the date-time parser takes; its time is used). 0 or <0.
int wScheduleV2_ParseTimeOfDay(wScheduleV2TimeOfDay* out, const char* text);
// Appends text JSON-escaped (quote, backslash and control characters).
void wScheduleV2_AppendEscaped(std::string* out, const char* text, size_t length);
