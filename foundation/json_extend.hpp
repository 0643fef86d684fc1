#pragma once
#include <json.h>  // json-parser (schedule and alarm files, booking replies)

// Member look-ups by name in json-parser objects. Names are compared exactly (length and
// bytes); the first match wins. Every one returns -3 for a null node, -1 when the node is
// not an object and -2 when the object is empty or has no member of that name; then by the
// member's value:
//   Node:   any value. 0.
//   Int:    integer (clamped to 32 bits), double (truncated, clamped), or a string that is
//           wholly a decimal integer within 32 bits. -3 other type; -4 other string.
//   UInt:   the same as unsigned (negative numbers give 0; a string must be unsigned
//           digits within 32 bits).
//   Bool:   integer or double (true when > 0), boolean, "True"/"true", "False"/"false".
//           -3 other type; -4 other string.
//   String: string (*text is cleared first). -3 other type.
//   Array:  array. -3 other type.
int json_extend_getNodeByName(const json_value* node, const char* name, json_value** out);
int json_extend_getIntValueByName(const json_value* node, const char* name, int* value);
int json_extend_getUIntValueByName(const json_value* node, const char* name, unsigned int* value);
int json_extend_getBoolValueByName(const json_value* node, const char* name, bool* flag);
int json_extend_getStringValueByName(const json_value* node, const char* name, const char** text);
int json_extend_getArrayByName(const json_value* node, const char* name, json_value** array);
