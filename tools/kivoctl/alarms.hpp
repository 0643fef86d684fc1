#pragma once
#include <jansson.h>

#include <cstdio>

// kivoctl alarms: a controller's alarms from the answer of the registry's "GetList".

extern const char kKivoctlAlarmsHelp[];

// The state a person reads, from the alarm's flags: "blocked", "alarming signed",
// "alarming", "returned", "delayed" or "idle".
const char* KivoctlAlarms_StateName(bool active, bool state, bool signedFlag, bool blocked);

// Prints the answer {"code","data":{"area","name","list":[...]}}: a table (title, path,
// state, counter) or, with asJson, one object per alarm and line (the listed members and
// "status", the state name). The exit status: 0, or 1 when the answer is not a list.
int KivoctlAlarms_Print(json_t* answer, bool asJson, FILE* out);
