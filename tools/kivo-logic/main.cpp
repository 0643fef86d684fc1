// kivo-logic: runs, checks and commits logic applications with the controller's own engine.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <jansson.h>
#include <unistd.h>

#include "fieldbus/library.hpp"
#include "foundation/clock.hpp"
#include "foundation/log_quiet.hpp"
#include "logic/blocks/library.hpp"
#include "logic/engine/app.hpp"
#include "logic/engine/binding.hpp"
#include "logic/engine/docio.hpp"
#include "logic/engine/engine.hpp"
#include "logic/engine/factory.hpp"
#include "logic/engine/service.hpp"
#include "logic/io/hardware_standin.hpp"
#include "logic/io/points.hpp"
#include "schedules/block.hpp"
#include "schedules/schedule.hpp"

namespace fs = std::filesystem;

namespace {

// The simulated clock of a run: blocks that read the time themselves (a wall-clock hold, a
// clock output, a creation time) see the same simulated time as the work steps; the wall
// clock starts at the real time of the run's start.
uint64_t g_SimMs = 0;
// Run sets this once from the real clock and afterwards only g_SimMs moves, so both simulated
// clocks advance together: with a 10 ms step, pass 3 sees 30 ms on the monotonic clock and start +
// 30 ms on the wall clock.
uint64_t g_SimWallStartMs = 0;
uint64_t SimMonotonicMS() { return g_SimMs; }
uint64_t SimWallClockMS() { return g_SimWallStartMs + g_SimMs; }

const char* kUsage =
    "Usage:\n"
    "  kivo-logic run APP.wlogic [--passes N] [--step-ms MS] [--set BLOCK.INPUT=VALUE ...]\n"
    "                            [--show BLOCK.OUTPUT ...] [--all-passes] [--quiet-engine]\n"
    "      Runs the application on a simulated clock starting at 0 ms, N passes (default 10)\n"
    "      MS apart (default 10). After every pulse it prints the chosen outputs: those given\n"
    "      with --show, otherwise every output that some input of the application reads.\n"
    "      --set feeds a fixed value into an input (it replaces a connection); the kind is\n"
    "      taken from what the block accepts (DEC, BOOL, then STRING); BLOCK.Value of an\n"
    "      input point block (BooleanInput, DecimalInput, StringInput) stands for the shared\n"
    "      point it would receive. --all-passes prints after every pass instead of every\n"
    "      pulse. Blocks that read a clock themselves see\n"
    "      the simulated time too (the wall clock starts at the real time of the start).\n"
    "      Block storage goes to a temporary folder that is removed at the end; the file\n"
    "      itself is never changed. Schedule blocks keep their schedules in a temporary\n"
    "      folder too (schedules are not evaluated here).\n"
    "  kivo-logic check APP.wlogic\n"
    "      Loads and connects the application and lists every problem with the block id:\n"
    "      invalid or duplicate ids, unknown or unavailable types, missing uuids, inputs\n"
    "      naming missing blocks, inputs or outputs a block does not have. Exit status 0 when\n"
    "      there is none, 1 when there are problems, 2 when the file does not load.\n"
    "  kivo-logic commit APP.wlogic [--repeat N]\n"
    "      Applies the staged APP.wlogic.save as the controller's Commit does (the old\n"
    "      document is kept as APP.wlogic.<time>.commit). With --repeat N it stages the\n"
    "      active document again (renamed \"<name> #i\") and commits it N times: a\n"
    "      durability soak. Exit status 0 when every commit succeeded.\n"
    "  kivo-logic --help\n";

struct Silence {
  // The engine logs a line per block and connection; --quiet-engine switches the log off
  // while the tool's own lines still go to standard output.
  std::optional<LogQuiet> m_Quiet;
  // Taken when the object is built, before Begin can switch the log off; the commands write
  // results through this handle.
  FILE* m_Out = stdout;
  void Begin() { m_Quiet.emplace(); }
};

// A fresh service in a temporary folder, so runs and checks never touch the file's own
// folder (a template import would otherwise rename it).
struct Sandbox {
  std::string m_Dir;
  Logics* m_Logics = nullptr;
  // m_Dir is set as soon as the folder exists, so the destructor removes it even when a later step
  // here fails.
  bool Create() {
    // mkdtemp writes the unique suffix into this buffer, so it has to be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/kivo-logic.XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    m_Dir = tmpl;
    std::error_code ec;
    fs::create_directories(m_Dir + "/Logics/apps", ec);
    fs::create_directories(m_Dir + "/Logics/storage", ec);
    m_Logics = Logics_Create((m_Dir + "/Logics").c_str());
    return m_Logics != nullptr && !ec;
  }
  // Copies the application under its own file name, so /data/a.wlogic becomes
  // <m_Dir>/Logics/apps/a.wlogic, and returns the new path. An empty string means the application
  // could not be copied. The .settings companion is optional: it is copied when present and a
  // failure there does not fail the import.
  std::string Import(const std::string& src) {
    std::string dst = m_Dir + "/Logics/apps/" + fs::path(src).filename().string();
    std::error_code ec;
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::string();
    if (fs::exists(src + ".settings")) fs::copy_file(src + ".settings", dst + ".settings", ec);
    return dst;
  }
  // The service goes before the folder it was created on. The error_code form of remove_all keeps
  // a failed removal from throwing out of a destructor.
  ~Sandbox() {
    if (m_Logics) Logics_Dispose(m_Logics);
    std::error_code ec;
    if (!m_Dir.empty()) fs::remove_all(m_Dir, ec);
  }
};

// One end of a connection as written on the command line or in a document: an input for --set, an
// output for --show.
struct Port {
  uint32_t m_Block;
  std::string m_Name;
};

// Splits "12.Value=3.5" into block 12, name "Value" and value "3.5". With a null value pointer no
// '=' is looked for, so "12.Out" gives just block and name. On false, out and value may already be
// partly filled and must not be used.
bool ParsePort(const std::string& text, Port* out, std::string* value) {
  size_t dot = text.find('.');
  if (dot == std::string::npos || dot == 0) return false;
  char* end = nullptr;
  unsigned long id = std::strtoul(text.c_str(), &end, 10);
  // The digits have to end exactly at the first dot, so "12a.Out" is refused.
  if (end != text.c_str() + dot) return false;
  out->m_Block = static_cast<uint32_t>(id);
  std::string rest = text.substr(dot + 1);
  if (value) {
    // Only the first '=' separates, so the value may itself contain '=' or dots, and it may be
    // empty. The name may not.
    size_t eq = rest.find('=');
    if (eq == std::string::npos) return false;
    *value = rest.substr(eq + 1);
    rest = rest.substr(0, eq);
  }
  if (rest.empty()) return false;
  out->m_Name = rest;
  return true;
}

// The pointer is fetched once, before the first pass, and read again for every printed line, so an
// entry is good only while its application exists. m_Kind must match the kind the pointer was
// asked for, since PrintValue casts by it.
struct Watched {
  LogicsBlock* m_Block;
  std::string m_Label;
  LogicsValueKind m_Kind;
  const void* m_Value;
};

// The outputs some input of the application reads, in document order, each once.
std::vector<std::pair<Port, std::string>> ConnectedOutputs(LogicsApp* app) {
  std::vector<std::pair<Port, std::string>> out;
  std::set<std::string> seen;
  for (LinkedList_Node* n = app->m_Blocks.m_First; n; n = n->m_Next) {
    LogicsBlock* b = static_cast<LogicsBlock*>(n->m_Value);
    size_t i;
    json_t* in;
    json_array_foreach(b->m_Inputs, i, in) {
      json_t* t = json_object_get(in, "type");
      json_t* o = json_object_get(in, "output");
      json_t* s = json_object_get(in, "block");
      // Malformed entries are passed over silently here; Check is the command that reports them.
      if (!json_is_string(t) || !json_is_string(o) || !json_is_number(s)) continue;
      Port p{static_cast<uint32_t>(json_number_value(s)), json_string_value(o)};
      // The kind is part of the key, so an output read both as BOOL and as DEC is listed twice, as
      // "7.Out:BOOL" and "7.Out:DEC".
      std::string key = std::to_string(p.m_Block) + "." + p.m_Name + ":" + json_string_value(t);
      if (seen.insert(key).second) out.push_back({p, json_string_value(t)});
    }
  }
  return out;
}

// DEC values are shortened to six significant digits, so 21.123456 prints as 21.1235. A string
// without a buffer prints as "". Line kinds have no printable value, so their address is shown.
void PrintValue(FILE* f, const Watched& w) {
  switch (w.m_Kind) {
    case LogicsValueKind_BOOL:
      fprintf(f, "%u", *static_cast<const uint8_t*>(w.m_Value));
      break;
    case LogicsValueKind_DEC:
      fprintf(f, "%.6g", *static_cast<const double*>(w.m_Value));
      break;
    case LogicsValueKind_STRING: {
      const wString* s = static_cast<const wString*>(w.m_Value);
      fprintf(f, "\"%s\"", s->m_Str ? s->m_Str : "");
      break;
    }
    default:
      fprintf(f, "<line %p>", w.m_Value);
  }
}

// Fixed input values given with --set; each one lives as long as the run.
struct Forced {
  uint8_t m_Bool = 0;
  double m_Dec = 0;
  wString m_Str{};
};

// Loads a sandboxed copy, points inputs at the --set values, resolves the outputs to watch and
// then steps the application. Returns 0 when the run took place and 2 for any bad option, load
// failure or unresolved --set or --show.
int Run(int argc, char** argv) {
  if (argc < 1) {
    fputs(kUsage, stderr);
    return 2;
  }
  std::string file = argv[0];
  long passes = 10, stepMs = 10;
  bool allPasses = false, quiet = false;
  std::vector<std::string> sets, shows;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances the loop's own i, so the value is not taken for an option on the next round.
    // Leaving through exit skips local destructors, which is acceptable here because the sandbox
    // does not exist yet.
    auto next = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        fprintf(stderr, "kivo-logic: %s needs a value\n", what);
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--passes") passes = std::strtol(next("--passes"), nullptr, 10);
    else if (a == "--step-ms") stepMs = std::strtol(next("--step-ms"), nullptr, 10);
    else if (a == "--set") sets.push_back(next("--set"));
    else if (a == "--show") shows.push_back(next("--show"));
    else if (a == "--all-passes") allPasses = true;
    else if (a == "--quiet-engine") quiet = true;
    else {
      fprintf(stderr, "kivo-logic: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  // Both are cast to uint64_t for the clock, where a negative number would turn into a huge one.
  // Zero passes is allowed: --set and --show are still checked, but nothing is stepped.
  if (passes < 0 || stepMs < 0) {
    fprintf(stderr, "kivo-logic: --passes and --step-ms must not be negative\n");
    return 2;
  }
  // Declared before the sandbox and so destroyed after it, which keeps --quiet-engine in force
  // while the service is created and disposed.
  Silence silence;
  if (quiet) silence.Begin();
  FILE* out = silence.m_Out;

  Sandbox box;
  if (!box.Create()) {
    fprintf(stderr, "kivo-logic: cannot create a working folder\n");
    return 2;
  }
  std::string path = box.Import(file);
  if (path.empty()) {
    fprintf(stderr, "kivo-logic: cannot read %s\n", file.c_str());
    return 2;
  }
  LogicsApp* app = nullptr;
  // The clock is reset and its hooks installed before the application is built, so a block that
  // reads the time during construction already gets simulated time.
  g_SimMs = 0;
  g_SimWallStartMs = SystemTimeMS(nullptr);
  g_LogicsBinding.m_MonotonicMS = SimMonotonicMS;
  g_LogicsBinding.m_WallClockMS = SimWallClockMS;
  int rc = LogicsApp_Initialize(box.m_Logics, path.c_str(), nullptr, nullptr, nullptr, nullptr, &app);
  if (rc != 0) {
    fprintf(out, "kivo-logic: %s does not load (LogicsApp_Initialize: %i)\n", file.c_str(), rc);
    fflush(out);
    return 2;
  }
  LinkedList_AddLast(&box.m_Logics->m_Apps, app);
  // An I/O module of the run's own: whatever a hardware block looks for is there (blocks
  // claim on their first pass).
  LogicsHardwareStandIn module;
  // The engine is given the address of this local, so it has to be uninstalled before Run returns.
  // From here on errors are collected in status instead of returning early, so that the teardown
  // at the end is reached.
  module.m_AutoCreate = 1;
  LogicsHardwareStandIn_Install(&module);

  // Held by pointer because inputs keep the address of a member: growing the vector must not move
  // the values.
  std::vector<Forced*> forced;
  int status = 0;
  // A bad --set does not end the loop, so all of them are reported in one go; the non-zero status
  // then keeps the passes from running.
  for (const std::string& s : sets) {
    Port p;
    std::string value;
    LogicsBlock* b = ParsePort(s, &p, &value) ? LogicsApp_FindBlock(app, p.m_Block) : nullptr;
    if (!b || !b->m_GetInputPtr) {
      fprintf(out, "kivo-logic: --set %s: no such block\n", s.c_str());
      status = 2;
      continue;
    }
    // Receives the address of the input's own pointer. Storing the address of a Forced member
    // there is what makes the input read the fixed value.
    const void** slot = nullptr;
    Forced* f = new Forced();
    // Initialized even when the value turns out to be a number, because the teardown disposes the
    // string of every entry.
    wString_Initialize(&f->m_Str, 16);
    forced.push_back(f);
    char* end = nullptr;
    double d = std::strtod(value.c_str(), &end);
    // The whole text has to be a number: "3.5" and "1e3" are, "3.5C" is not and can only become a
    // string.
    bool numeric = !value.empty() && end == value.c_str() + value.size();
    bool boolean = value == "true" || value == "false" || value == "0" || value == "1";
    // An input point block's "Value" stands for the shared point it would receive, a
    // hardware input's for the value its peripheral measures.
    auto input = [&](const char* kind) {
      // Asks three places in turn and stops at the first that fills slot: the block's own inputs,
      // the shared point behind it, then the simulated module.
      return b->m_GetInputPtr(b->m_Instance, kind, p.m_Name.c_str(), &slot) == 1 ||
             LogicsIO_StandInSlot(b, kind, p.m_Name.c_str(), &slot) == 1 ||
             LogicsHardwareStandIn_Slot(&module, b, kind, p.m_Name.c_str(), &slot) == 1;
    };
    // The text limits the kinds tried and the block picks among them. "1" is tried as DEC, BOOL
    // and STRING, "true" as BOOL and STRING, "abc" as STRING only. So 5.Enable=1 on a block whose
    // Enable is BOOL fails the DEC lookup, passes the BOOL one and stores 1 in m_Bool.
    if (numeric && input(LOGICS_KIND_DEC)) {
      f->m_Dec = d;
      *slot = &f->m_Dec;
    } else if (boolean && input(LOGICS_KIND_BOOL)) {
      f->m_Bool = (value == "true" || value == "1") ? 1 : 0;
      *slot = &f->m_Bool;
    } else if (input(LOGICS_KIND_STRING)) {
      wString_Set(&f->m_Str, value.c_str());
      *slot = &f->m_Str;
    } else {
      fprintf(out, "kivo-logic: --set %s: block #%u has no input \"%s\" for that value\n", s.c_str(), p.m_Block,
              p.m_Name.c_str());
      status = 2;
    }
  }

  std::vector<Watched> watched;
  // Resolves one output and adds it to the watched list; false means the block has no such output.
  // A null onlyKind, as --show passes, tries the kinds in the order of the list and keeps the
  // first that answers. A connection passes the kind it names.
  auto watch = [&](const Port& p, const char* onlyKind) {
    LogicsBlock* b = LogicsApp_FindBlock(app, p.m_Block);
    if (!b || !b->m_GetOutputPtr) return false;
    static const char* kinds[] = {LOGICS_KIND_BOOL, LOGICS_KIND_DEC, LOGICS_KIND_STRING, LOGICS_KIND_CARRIER_LINE,
                                  LOGICS_KIND_NETWORK_LINE};
    for (const char* k : kinds) {
      if (onlyKind && std::strcmp(onlyKind, k) != 0) continue;
      void* v = nullptr;
      // A null pointer counts as no output, because PrintValue dereferences what is stored here.
      if (b->m_GetOutputPtr(b->m_Instance, k, p.m_Name.c_str(), &v) == 1 && v) {
        watched.push_back({b, "#" + std::to_string(p.m_Block) + "." + p.m_Name, LogicsValueKind_Parse(k), v});
        return true;
      }
    }
    return false;
  };
  if (!shows.empty()) {
    for (const std::string& s : shows) {
      Port p;
      if (!ParsePort(s, &p, nullptr) || !watch(p, nullptr)) {
        fprintf(out, "kivo-logic: --show %s: no such output\n", s.c_str());
        status = 2;
      }
    }
  } else {
    // The result is ignored on purpose: a connection to an output that does not exist is left out
    // of the printout and does not stop the run.
    for (auto& [p, kind] : ConnectedOutputs(app)) watch(p, kind.c_str());
  }

  if (status == 0) {
    for (long i = 0; i < passes; ++i) {
      // Time follows from the pass number, so 5 passes of 10 ms run at 0, 10, 20, 30 and 40 ms.
      uint64_t nowMs = static_cast<uint64_t>(i) * static_cast<uint64_t>(stepMs);
      // Set before the step, so blocks that read the clock themselves agree with the time passed
      // to LogicsApp_Step.
      g_SimMs = nowMs;
      // A pass that leaves the pulse count unchanged prints nothing unless --all-passes was given.
      int32_t before = app->m_PulseCount;
      LogicsApp_Step(app, nowMs);
      if (!allPasses && app->m_PulseCount == before) continue;
      // The time is printed in seconds: 30 ms shows as t=0.030.
      fprintf(out, "pulse %d t=%.3f", app->m_PulseCount, static_cast<double>(nowMs) / 1000.0);
      for (const Watched& w : watched) {
        fprintf(out, " %s=", w.m_Label.c_str());
        PrintValue(out, w);
      }
      fputc('\n', out);
    }
  }
  fflush(out);
  // The application goes before the fixed values its inputs point at.
  LinkedList_Remove(&box.m_Logics->m_Apps, app);
  // The simulated module is still installed at this point, so hardware blocks can reach it while
  // they are taken down.
  LogicsApp_Dispose(app);
  LogicsHardwareStandIn_Uninstall();
  for (Forced* f : forced) {
    wString_Dispose(&f->m_Str);
    delete f;
  }
  return status;
}

// Checks in two stages: first the JSON of the file itself, then a loaded copy, which shows what
// the engine really built and connected. Problems are counted and give exit status 1; a file that
// cannot be read, validated or loaded ends the check early with 2.
int Check(int argc, char** argv) {
  if (argc != 1) {
    fputs(kUsage, stderr);
    return 2;
  }
  std::string file = argv[0];
  Silence silence;
  silence.Begin();
  FILE* out = silence.m_Out;
  int problems = 0;
  // Every call counts as one problem, and that count decides the exit status, so lines that are
  // not problems must go through fprintf directly.
  auto report = [&](const char* fmt, auto... args) {
    fprintf(out, fmt, args...);
    fputc('\n', out);
    ++problems;
  };

  json_error_t err;
  json_t* doc = nullptr;
  int lrc = LogicsDoc_Load(file.c_str(), &doc, &err);
  if (lrc != 0) {
    if (lrc == -1) fprintf(out, "%s: does not parse: line %d: %s\n", file.c_str(), err.line, err.text);
    else fprintf(out, "%s: cannot be read\n", file.c_str());
    fflush(out);
    return 2;
  }
  // The result is 0 or a negative number whose magnitude indexes the table of reasons below: -3
  // gives "no \"file\" object". A new validation code needs a new entry there.
  int v = LogicsApp_ValidateDocument(doc, 0);
  if (v != 0) {
    static const char* why[] = {"", "not an object", "\"version\" is not 3 or 4", "no \"file\" object",
                                "enabled but \"block\" is not an array"};
    fprintf(out, "%s: not a valid application: %s\n", file.c_str(), why[-v]);
    json_decref(doc);
    fflush(out);
    return 2;
  }
  json_t* file0 = json_object_get(doc, "file");
  json_t* fu = json_object_get(file0, "uuid");
  uint8_t raw[16];
  if (!json_is_string(fu) || LogicsUuid_Parse(json_string_value(fu), raw) != 0)
    report("%s", "application: \"file\".\"uuid\" is missing or not a UUID (a random one is used on every load)");
  // While a template is marked active, blocks without a uuid are accepted, both here and in the
  // check for refused constants.
  bool importing = json_is_true(json_object_get(json_object_get(doc, "template"), "active"));

  // Document-level problems, by block.
  std::map<uint32_t, int> ids;
  size_t i;
  json_t* bj;
  // A borrowed reference that is walked again after loading, so doc must stay alive until the end.
  // If the member is absent, the loops simply do not run.
  json_t* blocks = json_object_get(file0, "block");
  json_array_foreach(blocks, i, bj) {
    json_t* id = json_object_get(bj, "id");
    json_t* type = json_object_get(bj, "type");
    if (!json_is_number(id)) {
      report("block [%zu]: \"id\" is not a number", i);
      continue;
    }
    uint32_t bid = static_cast<uint32_t>(json_number_value(id));
    // Comparing with exactly 2 reports an id once, even when three or more blocks share it.
    if (++ids[bid] == 2) report("block #%u: id used more than once (connections reach only the first)", bid);
    if (!json_is_number(type)) {
      report("block #%u: \"type\" is not a number", bid);
      continue;
    }
    uint32_t t = static_cast<uint32_t>(json_number_value(type));
    // The factory can name a type it cannot build, which separates an unknown type from one that
    // this build lacks.
    const char* name = LogicsFactory_Name(t);
    if (!name) report("block #%u: unknown type %u", bid, t);
    else if (!LogicsFactory_Find(t)) report("block #%u: type %u (%s) is not available in this build", bid, t, name);
    if (!importing && !json_is_string(json_object_get(bj, "uuid"))) report("block #%u: missing \"uuid\"", bid);
  }

  Sandbox box;
  if (!box.Create()) {
    json_decref(doc);
    return 2;
  }
  std::string path = box.Import(file);
  LogicsApp* app = nullptr;
  // -2 stands for a failed copy into the sandbox, so both failures share the message below.
  int rc = path.empty() ? -2 : LogicsApp_Initialize(box.m_Logics, path.c_str(), nullptr, nullptr, nullptr, nullptr, &app);
  if (rc != 0) {
    fprintf(out, "%s: does not load (LogicsApp_Initialize: %i)\n", file.c_str(), rc);
    json_decref(doc);
    fflush(out);
    return 2;
  }
  LinkedList_AddLast(&box.m_Logics->m_Apps, app);
  std::set<uint32_t> built;
  for (LinkedList_Node* n = app->m_Blocks.m_First; n; n = n->m_Next)
    built.insert(static_cast<LogicsBlock*>(n->m_Value)->m_BlockId);
  // A block of an available type that still did not build refused its own settings.
  json_array_foreach(blocks, i, bj) {
    json_t* id = json_object_get(bj, "id");
    json_t* type = json_object_get(bj, "type");
    if (!json_is_number(id) || !json_is_number(type)) continue;
    uint32_t bid = static_cast<uint32_t>(json_number_value(id));
    uint32_t t = static_cast<uint32_t>(json_number_value(type));
    bool hasUuid = importing || json_is_string(json_object_get(bj, "uuid"));
    // Blocks already reported for an unavailable type or a missing uuid are left out, so one cause
    // does not give two problems.
    if (LogicsFactory_Find(t) && hasUuid && !built.count(bid))
      report("block #%u: type %u (%s) refused its constants", bid, t, LogicsFactory_Name(t));
  }
  // Connections, exactly as the engine resolves them.
  for (LinkedList_Node* n = app->m_Blocks.m_First; n; n = n->m_Next) {
    LogicsBlock* b = static_cast<LogicsBlock*>(n->m_Value);
    json_t* in;
    json_array_foreach(b->m_Inputs, i, in) {
      json_t* t = json_object_get(in, "type");
      json_t* nm = json_object_get(in, "name");
      json_t* o = json_object_get(in, "output");
      json_t* s = json_object_get(in, "block");
      // The lookups above return null when the entry is not an object, so testing its shape only
      // here is enough.
      if (!json_is_object(in) || !json_is_string(t) || !json_is_string(nm) || !json_is_string(o) || !json_is_number(s)) {
        report("block #%u: input [%zu] is not {\"type\",\"name\",\"output\",\"block\"}", b->m_BlockId, i);
        continue;
      }
      uint32_t sid = static_cast<uint32_t>(json_number_value(s));
      LogicsBlock* src = LogicsApp_FindBlock(app, sid);
      if (!src) {
        report("block #%u: input \"%s\" reads block #%u, which %s", b->m_BlockId, json_string_value(nm), sid,
               ids.count(sid) ? "did not load" : "does not exist");
        continue;
      }
      const void** slot = nullptr;
      const void* saved = nullptr;
      if (!b->m_GetInputPtr || b->m_GetInputPtr(b->m_Instance, json_string_value(t), json_string_value(nm), &slot) != 1) {
        report("block #%u: has no %s input \"%s\"", b->m_BlockId, json_string_value(t), json_string_value(nm));
        continue;
      }
      // The input's pointer is noted before the output lookup and written back after it, which
      // leaves the connection as it was found.
      saved = slot ? *slot : nullptr;
      // Only the return code of the output lookup matters; the pointer itself is not used.
      void* value = nullptr;
      if (!src->m_GetOutputPtr ||
          src->m_GetOutputPtr(src->m_Instance, json_string_value(t), json_string_value(o), &value) != 1)
        report("block #%u: input \"%s\" reads %s output \"%s\" of block #%u, which it does not have", b->m_BlockId,
               json_string_value(nm), json_string_value(t), json_string_value(o), sid);
      if (slot) *slot = saved;
    }
  }
  fprintf(out, "%s: %d block(s) loaded, %d problem(s)\n", file.c_str(), app->m_Blocks.m_Count, problems);
  fflush(out);
  json_decref(doc);
  return problems ? 1 : 0;
}

// Unlike the other commands this works on the given file in its own folder, not on a copy. Returns
// 0 when every commit succeeded, 1 when one failed and 2 for bad arguments or a load failure.
int Commit(int argc, char** argv) {
  if (argc < 1) {
    fputs(kUsage, stderr);
    return 2;
  }
  std::string file = argv[0];
  long repeat = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) repeat = std::strtol(argv[++i], nullptr, 10);
    else {
      fputs(kUsage, stderr);
      return 2;
    }
  }
  fs::path p(file);
  // The service wants the folder above "apps": /data/Logics/apps/a.wlogic gives /data/Logics,
  // while /data/a.wlogic gives /data. A bare a.wlogic leaves base empty, and the current folder is
  // used.
  fs::path base = p.parent_path().filename() == "apps" ? p.parent_path().parent_path() : p.parent_path();
  Logics* logics = Logics_Create(base.empty() ? "." : base.c_str());
  if (!logics) return 2;
  LogicsApp* app = nullptr;
  int rc = LogicsApp_Initialize(logics, file.c_str(), nullptr, nullptr, nullptr, nullptr, &app);
  if (rc != 0) {
    printf("kivo-logic: %s does not load (LogicsApp_Initialize: %i)\n", file.c_str(), rc);
    Logics_Dispose(logics);
    return 2;
  }
  LinkedList_AddLast(&logics->m_Apps, app);
  int status = 0;
  // Without a positive --repeat there is one commit of what is already staged, and the loop below
  // does not run.
  if (repeat <= 0) {
    rc = LogicsApp_Commit(app);
    printf("commit: %i\n", rc);
    status = rc == 0 ? 0 : 1;
  }
  for (long i = 1; i <= repeat; ++i) {
    // A deep copy, because the rename below must not change the document the application is still
    // using.
    json_t* doc = app->m_Doc ? json_deep_copy(app->m_Doc) : nullptr;
    if (!doc) {
      status = 1;
      break;
    }
    json_t* f = json_object_get(doc, "file");
    std::string name = std::string("soak #") + std::to_string(i);
    // The rounds are named "soak #1", "soak #2" and so on, so each staged document differs from
    // the one before. The new string's reference passes to the object.
    json_object_set_new(f, "name", json_string(name.c_str()));
    // An existing hash object is kept; anything else is replaced by an empty one before staging.
    if (!json_is_object(json_object_get(doc, "hash"))) json_object_set_new(doc, "hash", json_object());
    rc = LogicsApp_SetFileData(app, doc);
    json_decref(doc);
    // Commits only what was staged successfully; rc then holds the result of whichever step
    // failed.
    if (rc == 0) rc = LogicsApp_Commit(app);
    printf("commit %ld: %i\n", i, rc);
    // Flushed every round, so the results so far are visible even if a long soak is interrupted.
    fflush(stdout);
    if (rc != 0) {
      status = 1;
      break;
    }
  }
  Logics_Dispose(logics);
  return status;
}

}  // namespace

// Registers the block types before choosing a command, because loading an application and the type
// checks of Check both look them up in the factory.
int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  LogicsBlocks_Register();
  LogicsIO_Register();
  LogicsFieldbus_Register();
  Schedules_Register();
  // A schedule block creates its manager and folder on first use; keep that out of the
  // folder the tool was started in.
  static char schedules[] = "/tmp/kivo-logic-schedules-XXXXXX";
  // mkdtemp fills in the name in place. The array is static because the exit handler reads it
  // after main has returned; the handler also runs when Run leaves through exit.
  if (mkdtemp(schedules)) {
    LogQuiet quiet;  // the manager's folder line is not the tool's output
    wSchedulesV2_Initialize(schedules);
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(schedules, ec);
    });
  }
  std::string cmd = argv[1];
  // The program and command names are dropped, so each command finds the application file in
  // argv[0].
  if (cmd == "run") return Run(argc - 2, argv + 2);
  if (cmd == "check") return Check(argc - 2, argv + 2);
  if (cmd == "commit") return Commit(argc - 2, argv + 2);
  fprintf(stderr, "kivo-logic: unknown command %s\n%s", cmd.c_str(), kUsage);
  return 2;
}
