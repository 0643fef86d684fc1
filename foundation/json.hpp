#pragma once
#include <jansson.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

// Look-ups over jansson documents, and the atomic save and careful load of JSON files.
// (The same look-ups over json-parser documents are in foundation/json_extend.hpp: the two
// libraries cannot share a file, their headers clash.)

// The member at a '/'-separated path of member names. One '/' at the start of a component
// is skipped ("/a/b" and "a//b" both mean a, then b). Every component but the last must have
// 1 to 1023 characters and name an object; the last names a member of any kind. None (null)
// for a missing member, a non-object on the way or an over-long component. The component
// being looked up is composed in g_StringBuffer.
json_t* JSON_getObject(json_t* root, const char* path);

// The compact text of any value (the form digests and "no change" checks compare), or
// `none` for a null value or one that does not encode.
std::string JSON_CompactText(const json_t* value, const char* none = "");

// The member's text when it is a string, else def.
const char* JSON_getString(json_t* root, const char* path, const char* def);
// A string is read as a decimal number (its leading digits), an integer taken, a real
// truncated; values beyond 32 bits are clamped. Anything else or a missing member: def.
int JSON_getInt(json_t* root, const char* path, int def);
// A string is read as a floating-point number (its leading part), an integer converted, a
// real taken; otherwise def.
double JSON_getDouble(json_t* root, const char* path, double def);

// The text of a string member, else "" (never null).
const char* jansson_readString(json_t* object, const char* key);

// Member look-ups with codes. With a null key the node itself is examined (all but the
// integer form).
//   String: 0; -1 value not a string, or null node with null key; -2 node not an object or
//           member missing.
//   Int:    integer (clamped to 32 bits) or real (truncated, clamped). 0; -2 not an object
//           or missing; -3 other type.
//   Dbl:    integer, real, or a string that is wholly a finite number. 0; -2 not an object
//           or missing; -3 other type, or null node with null key; -4 string with other
//           characters.
//   Bool:   integer or real (true when > 0), true, false. 0; -2 not an object or missing;
//           -3 other type, or null node with null key.
int jansson_extend_getStringValueByName(json_t* node, const char* key, const char** text);
int jansson_extend_getIntValueByName(json_t* object, const char* key, int* value);
int jansson_extend_getDblValueByName(json_t* node, const char* key, double* value);
int jansson_extend_getBoolValueByName(json_t* node, const char* key, bool* flag);

// Writes exactly the bytes json_dump_file(json, path, flags) would, through
// AtomicFile_Write. 0; -1 the value cannot be encoded (or null arguments); otherwise the
// negative code of AtomicFile_Write.
int Json_SaveAtomic(const json_t* json, const char* path, size_t flags, mode_t mode = 0644);

// Loads a JSON file. 0 with *out set (caller owns it); 1 no such file; -1 the file exists
// but cannot be read; -2 it does not parse and was moved aside as "<path>.bad" (or could
// not be moved: the parse error and the failure are logged).
int Json_LoadFile(const char* path, size_t flags, json_t** out);
