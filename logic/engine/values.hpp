#pragma once
#include <cstddef>

#include <jansson.h>

#include "logic/engine/app.hpp"

// The live values of a running application, for operators' pages: every output that a
// connection reads (block, output name, kind and value), and the outputs a request asks
// for by block type (a schedule block's "Active", an alarm's "Signed", ...), read where
// the blocks keep them, without touching the application.

// Values in one answer; the rest is left out and the answer says "truncated".
inline constexpr size_t kLogicsValuesMax = 2048;
// Outputs asked for by type in one request ("outputs"); more are refused.
inline constexpr size_t kLogicsValuesProbesMax = 64;

// {"uuid","pulse","values":[{"block","type","typename","output","kind","value"}],"truncated"} into
// *reply with 0; a request whose "outputs" is not a list of {"type","name","kind"} objects
// (or longer than kLogicsValuesProbesMax) answers "Bad outputs in request!" with -4.
// BOOL values are JSON booleans, DEC numbers (null when not finite), STRING texts.
int LogicsApp_Values(LogicsApp* app, json_t* request, json_t** reply);
