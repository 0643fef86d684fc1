#pragma once
#include <cstddef>
#include <cstdint>

#include <jansson.h>

// JSON file and identifier helpers shared by the logic engine's modules.

// Loads a JSON file. 0; -1 it exists but does not parse (err filled); -2 it cannot be
// opened. Nothing is printed.
int LogicsDoc_Load(const char* path, json_t** out, json_error_t* err);
// The jansson error code of a failed load (0 when the library gives none).
int LogicsDoc_ErrorCode(const json_error_t* err);
// Writes the document with one-space indentation through the atomic helper.
// 0; -1 it cannot be dumped (or the path is refused); -2 the write failed (errno kept).
int LogicsDoc_Write(const char* path, const json_t* document, uint32_t mode);
// MD5 in lower-case hex of the compact JSON text of `value`. 0, or -1.
int LogicsDoc_MD5Hex(const json_t* value, char out[33]);

// UUIDs. Parse accepts exactly 36 characters in the 8-4-4-4-12 form (either case);
// 0 or -1. Text is always the canonical lower-case form.
int LogicsUuid_Parse(const char* text, uint8_t out[16]);
void LogicsUuid_Text(const uint8_t uuid[16], char out[37]);
void LogicsUuid_New(uint8_t out[16]);
int LogicsUuid_IsNil(const uint8_t uuid[16]);

// 1 when the path exists (any kind), else 0.
int Logics_PathExists(const char* path);
// Creates a folder (and nothing above it). 0 when it exists afterwards, else -1.
int Logics_FolderCreate(const char* path);
// fsyncs the folder holding `path` (best effort).
void Logics_SyncFolderOf(const char* path);
