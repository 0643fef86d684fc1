// iomodule-sim: an I/O module on a pseudo-terminal, for the bench and the tests. It
// prints the terminal's path (give it to the controller as hardware_port=PATH), keeps its
// own copy of the settings with change times, reports its inputs and its clock, answers
// output changes with feedback, takes part in the settings synchronisation, and runs a
// boot loader that takes new firmware from the controller (and can be told to fail).
// Commands come as one JSON object per line on standard input; events go out the same
// way. With --make-firmware it writes a firmware file for such a module and ends.
#include <fcntl.h>
#include <jansson.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/atomic_file.hpp"
#include "foundation/clock.hpp"
#include "hardware/bootloader_wire.hpp"
#include "foundation/serialport.hpp"
#include "hardware/sim/iomodule.hpp"

namespace {

// The result points into the JSON value, so it must be used or copied before the document is
// released. A missing key arrives as null and gives the fallback, as does a value of another type.
const char* Text(json_t* v, const char* fallback) {
  const char* s = json_string_value(v);
  return s != nullptr ? s : fallback;
}

// The defaults named here are repeated from Options, and the option and command names from
// ParseArgs, FirmwareArg and Command. A change there needs the same change in this text.
const char kHelp[] =
    "usage: iomodule-sim [options]\n"
    "An I/O module on a pseudo-terminal. The first line on standard output is\n"
    "  {\"event\":\"ready\",\"port\":\"/dev/pts/N\",...}: start the controller with hardware_port=<port>.\n"
    "options:\n"
    "  --peripherals KINDS   kinds and counts, e.g. DI:4,DO:4,AI:2,AO:2,RTC (default DI:2,DO:2,AI:1,AO:1,RTC);\n"
    "                       LOGO and KNOB are the built-in lights \"INT/Logo\" and \"INT/Knob\"\n"
    "                       DI/AI are inputs (the module reports them), DO/AO and the clock RTC are outputs\n"
    "  --state FILE         the module's settings with their change times: read at start when present,\n"
    "                       written whenever they change (so a restarted module keeps them)\n"
    "  --save-time MS       change time (ms since 1970) of fresh settings (default: now)\n"
    "  --link PATH          also make PATH a symbolic link to the terminal\n"
    "  --set ID=VALUE       a starting value (true/false, a number, ms for the clock); may repeat\n"
    "  --noise P            flip one bit in a written byte with probability P (0..1)\n"
    "  --clock-offset MS    the module clock runs MS ahead of this machine's clock (may be negative)\n"
    "  --quiet              no value events (settings events only)\n"
    "firmware and boot loader:\n"
    "  --model NAME         model name in heartbeats (default KivoIO); --model-id N (default 3)\n"
    "  --hw-version N       hardware version (default 1); --beta: a beta unit\n"
    "  --fw-version N       the firmware the module runs when it has no --flash file yet (default 1)\n"
    "  --flash FILE         the module's flash (from the base address): read at start, written when\n"
    "                       it changes; a valid image runs as firmware, anything else stays in the boot loader\n"
    "  --bootloader         start with an erased flash, in the boot loader\n"
    "  --heartbeat-ms MS    heartbeat period (default 2000)\n"
    "  --base ADDR          flash base address (default 0x08004000)\n"
    "  --make-firmware OUT  write a firmware file (.ofw) and end: --version N (default 2), --model,\n"
    "                       --model-id, --release R (default stable), --build B (default production),\n"
    "                       --payload FILE or --payload-size N (default 65536, pseudo-random),\n"
    "                       --chunk N data bytes per line (default 128), --base, --image-out FILE\n"
    "                       (the image the module ends up with)\n"
    "commands on standard input, one JSON object per line:\n"
    "  {\"cmd\":\"set\",\"id\":0,\"value\":true}          a new value at the module (inputs are reported)\n"
    "  {\"cmd\":\"configure\",\"id\":1,\"name\":\"Pump\",\"option\":2,\"lead\":1}  a settings change made at the module\n"
    "  {\"cmd\":\"silent\",\"on\":true}                 stop answering (and hearing) the line\n"
    "  {\"cmd\":\"noise\",\"rate\":0.01}                line noise on what the module writes\n"
    "  {\"cmd\":\"clock\",\"offset_ms\":5000}            move the module clock\n"
    "  {\"cmd\":\"status\"}                            print every peripheral with its value, and the firmware\n"
    "  {\"cmd\":\"target\",\"version\":N,\"release\":\"stable\"}  a firmware target set at the module (0 latest, 1 none)\n"
    "  {\"cmd\":\"fault\",\"kind\":\"fail|silent|reboot\",\"step\":\"erase|program|verify\",\"after\":LINES,\"ms\":MS}\n"
    "                                               the next such step is not answered / the module goes\n"
    "                                               silent (for MS, 0: until told) / reboots; once\n"
    "  {\"cmd\":\"bootloader\"}                        restart into the boot loader\n"
    "  {\"cmd\":\"quit\"}\n"
    "events: ready, value (from the controller), device, peripheral, answer, rtc_set, status, error,\n"
    "  firmware, erased, programming, verified, verify_failed, reboot, rebooted, fault, answering.\n";

// A signal handler may do very little, so it just sets this flag. The main loop tests it on each
// turn, and the "quit" command ends the program through the same flag.
volatile sig_atomic_t g_Stop = 0;
void OnSignal(int) { g_Stop = 1; }

// Null until main has opened it on a copy of standard output, so Print, Error and the event
// handler must not be used before that.
FILE* g_Out = nullptr;
bool g_Quiet = false;

// Flushes after each line. The reader is usually a pipe, where the output would otherwise sit in
// the buffer while the other side waits for it.
void Print(const std::string& line) {
  fputs(line.c_str(), g_Out);
  fputc('\n', g_Out);
  fflush(g_Out);
}

// The test looks for the exact compact text, so it depends on events being written without a blank
// after the colon. The lines of the "status" command go straight to Print and are not affected by
// --quiet.
void OnEvent(void*, const std::string& json) {
  if (g_Quiet && json.find("\"event\":\"value\"") != std::string::npos) return;
  Print(json);
}

// The starting values are the defaults that apply when an option is not given.
struct Options {
  std::string m_Desc = "DI:2,DO:2,AI:1,AO:1,RTC";
  // Tells a --peripherals on the command line from the default list. Saved settings may be
  // replaced by a list that was asked for, but not by the default.
  bool m_KindsGiven = false;
  std::string m_State;
  std::string m_Link;
  std::vector<std::string> m_Sets;
  double m_Noise = 0;
  long long m_ClockOffset = 0;
  // Here 0 means that the option was not given, and the current time is used instead.
  unsigned long long m_SaveTime = 0;
  // Firmware.
  std::string m_Model = "KivoIO", m_Flash, m_MakeFirmware, m_Payload, m_ImageOut, m_Release = "stable",
              m_Build = "production";
  // Two versions are kept apart: m_FwVersion is what the simulated module runs, and m_Version is
  // what --make-firmware writes into a file.
  long m_ModelId = 3, m_HwVersion = 1, m_FwVersion = 1, m_Version = 2, m_PayloadSize = 65536, m_Chunk = 128;
  long long m_HeartbeatMs = 2000;
  unsigned long m_Base = IOModuleBoot_DefaultBase;
  bool m_Beta = false, m_Bootloader = false;
};

// ---- Settings file ------------------------------------------------------------------------

json_t* StateJson(const IOModule& m) {
  json_t* channels = json_array();
  for (const IOModule_Channel& c : m.m_Channels) {
    const Peripheral& p = c.m_Record;
    json_t* words = json_array();
    // A record without type data gets an empty word list and a lead of 0, so the entries have the
    // same keys for all kinds.
    if (p.m_TypeData != nullptr)
      for (uint64_t w : p.m_TypeData->m_Words) json_array_append_new(words, json_integer(static_cast<json_int_t>(w)));
    json_array_append_new(channels, json_pack("{s:i,s:i,s:i,s:i,s:i,s:s,s:I,s:i,s:o}", "id", p.m_Id, "type", p.m_Type,
                                              "channel", p.m_Channel, "direction", p.m_Direction, "option", p.m_Option,
                                              "name", p.m_Name, "save_time", static_cast<json_int_t>(p.m_SaveTime), "lead",
                                              p.m_TypeData ? p.m_TypeData->m_Lead : 0, "words", words));
  }
  return json_pack("{s:I,s:I,s:s,s:o}", "save_time", static_cast<json_int_t>(m.m_Settings.m_SaveTime), "fw_target",
                   static_cast<json_int_t>(m.m_Settings.m_FWTarget), "fw_release", m.m_Settings.m_FWRelease, "peripherals",
                   channels);
}

// Called several times a second, but writes just when the text differs from the last one written.
// Sorted keys keep the text the same for the same settings. Since *last starts empty, the first
// call writes the file.
void SaveState(const Options& o, const IOModule& m, std::string* last) {
  if (o.m_State.empty()) return;
  json_t* doc = StateJson(m);
  char* text = json_dumps(doc, JSON_INDENT(1) | JSON_SORT_KEYS);
  json_decref(doc);
  if (text == nullptr) return;
  if (*last != text) {
    // The text is remembered after a successful write, so a failed one is tried again at the next
    // call.
    if (AtomicFile_Write(o.m_State.c_str(), text, strlen(text), AtomicFile_ModeDefault) == 0) *last = text;
  }
  free(text);
}

// The channels and device record from the settings file. false when there is none or it
// does not parse (it is then left alone and fresh settings are used).
bool LoadState(const Options& o, std::vector<IOModule_Channel>* channels, HardwareDeviceRecord* settings) {
  if (o.m_State.empty()) return false;
  json_error_t err;
  json_t* doc = json_load_file(o.m_State.c_str(), 0, &err);
  if (doc == nullptr) return false;
  json_t* list = json_object_get(doc, "peripherals");
  // An empty list is treated like a broken file, since a module without peripherals would be of no
  // use. The upper limit is the number of peripherals that the wire format allows.
  bool ok = json_is_array(list) && json_array_size(list) > 0 && json_array_size(list) <= HardwareWire::MaxPeripherals;
  for (size_t i = 0; ok && i < json_array_size(list); ++i) {
    json_t* e = json_array_get(list, i);
    const long type = json_integer_value(json_object_get(e, "type"));
    // Checked before the cast to eight bits. Without the check a type of 257 would turn into 1 and
    // pass as another kind.
    if (type < 0 || type > HardwareWire::TypeMax) { ok = false; break; }
    IOModule_Channel c{};
    // The id comes from the position in the list, and the "id" stored in the file is not read.
    // Reordering the entries by hand therefore renumbers the peripherals. The type has to be set
    // up before the lead and the words, because they live in the type data.
    Peripheral_Initialize(&c.m_Record, nullptr, static_cast<uint16_t>(i));
    Peripheral_SetupType(&c.m_Record, static_cast<uint8_t>(type), nullptr);
    c.m_Record.m_Type = static_cast<uint8_t>(type);
    c.m_Record.m_Channel = static_cast<uint8_t>(json_integer_value(json_object_get(e, "channel")));
    c.m_Record.m_Direction = static_cast<uint8_t>(json_integer_value(json_object_get(e, "direction")));
    c.m_Record.m_Option = static_cast<uint8_t>(json_integer_value(json_object_get(e, "option")));
    c.m_Record.m_SaveTime = static_cast<uint64_t>(json_integer_value(json_object_get(e, "save_time")));
    // A name longer than the limit is cut off, and the text is terminated in either case.
    snprintf(c.m_Record.m_Name, HardwareWire::NameMax + 1, "%s", Text(json_object_get(e, "name"), ""));
    if (c.m_Record.m_TypeData != nullptr) {
      c.m_Record.m_TypeData->m_Lead = static_cast<uint8_t>(json_integer_value(json_object_get(e, "lead")));
      json_t* words = json_object_get(e, "words");
      // Takes at most four words. A missing list has size 0, and then the words stay as the setup
      // of the type left them.
      for (size_t k = 0; k < 4 && k < json_array_size(words); ++k)
        c.m_Record.m_TypeData->m_Words[k] = static_cast<uint64_t>(json_integer_value(json_array_get(words, k)));
    }
    // Values are not part of the file, so a restarted module begins with the default of each kind.
    IOModule_DefaultValue(c.m_Record, &c.m_Value);
    channels->push_back(c);
  }
  // The device record is touched after the whole list has proved good. On failure the caller keeps
  // the defaults it passed in.
  if (ok) {
    settings->m_SaveTime = static_cast<uint64_t>(json_integer_value(json_object_get(doc, "save_time")));
    settings->m_FWTarget = static_cast<uint32_t>(json_integer_value(json_object_get(doc, "fw_target")));
    HardwareDeviceRecord_SetRelease(settings, Text(json_object_get(doc, "fw_release"), "stable"));
  }
  json_decref(doc);
  if (!ok) {
    // A bad entry may come after good ones. Their records are released and the list is emptied, so
    // that the caller can fill it from scratch.
    for (IOModule_Channel& c : *channels) Peripheral_Dispose(&c.m_Record);
    channels->clear();
  }
  return ok;
}

// ---- Commands -------------------------------------------------------------------------------

void Error(const std::string& text) {
  json_t* o = json_pack("{s:s,s:s}", "event", "error", "text", text.c_str());
  char* s = json_dumps(o, JSON_COMPACT);
  Print(s);
  free(s);
  json_decref(o);
}

void Status(IOModule* m) {
  for (const IOModule_Channel& c : m->m_Channels) {
    json_t* o = json_pack("{s:s,s:i,s:s,s:s,s:i,s:i,s:I}", "event", "status", "id", c.m_Record.m_Id, "name",
                          c.m_Record.m_Name, "kind", Peripheral_TypeName(c.m_Record.m_Type), "channel",
                          c.m_Record.m_Channel, "direction", c.m_Record.m_Direction, "save_time",
                          static_cast<json_int_t>(c.m_Record.m_SaveTime));
    char* s = json_dumps(o, JSON_COMPACT);
    std::string line = s;
    free(s);
    json_decref(o);
    // The value exists as finished JSON text, so it is spliced in: the closing brace is cut off,
    // and the value and a new brace are added. {"id":0} becomes {"id":0,"value":true}.
    line.pop_back();
    // Works on a copy, because the value of a clock is replaced by the module's current time and
    // the channel must keep what it holds.
    ComValue v = c.m_Value;
    if (c.m_Record.m_Type == HardwareWire::Type_RTC) ComValue_SetUInt64(&v, IOModule_Clock(m, SystemTimeMS(nullptr)));
    Print(line + ",\"value\":" + IOModule_ValueJson(&v) + "}");
  }
}

// Printed after the peripherals, so this line also marks the end of the answer to "status".
void FirmwareStatus(IOModule* m) {
  json_t* o = json_pack("{s:s,s:s,s:i,s:i,s:i,s:I,s:s}", "event", "firmware", "mode",
                        m->m_Boot.m_Mode == BootWire::Mode_Firmware ? "firmware" : "bootloader", "version",
                        static_cast<int>(m->m_Boot.m_FwVersion), "image_bytes", static_cast<int>(m->m_Boot.m_ImageEnd),
                        "programmed_lines", static_cast<int>(m->m_Boot.m_Programs), "target",
                        static_cast<json_int_t>(m->m_Settings.m_FWTarget), "release", m->m_Settings.m_FWRelease);
  char* s = json_dumps(o, JSON_COMPACT);
  Print(s);
  free(s);
  json_decref(o);
}

// Shared by --set and the "set" command. The range is checked before the id is narrowed to 16
// bits, since 65536 would otherwise address peripheral 0. The text is read according to the kind
// of the peripheral, and false means that nothing was changed.
bool SetFromText(IOModule* m, long id, const std::string& text) {
  IOModule_Channel* c = id >= 0 && id <= 0xFFFF ? IOModule_Find(m, static_cast<uint16_t>(id)) : nullptr;
  ComValue v{};
  if (c == nullptr || !IOModule_ParseValue(c->m_Record, text, &v)) return false;
  IOModule_SetValue(m, static_cast<uint16_t>(id), &v);
  return true;
}

// false to stop.
bool Command(IOModule* m, const std::string& line) {
  json_error_t err;
  // Parsed by length, because the line was cut out of a longer buffer. A bad line gives an error
  // event and the program keeps running.
  json_t* cmd = json_loadb(line.data(), line.size(), 0, &err);
  if (cmd == nullptr || !json_is_object(cmd)) {
    json_decref(cmd);
    Error("not a JSON object");
    return true;
  }
  const char* name = json_string_value(json_object_get(cmd, "cmd"));
  const std::string c = name ? name : "";
  // A missing id reads as 0, which is the first peripheral.
  const long id = static_cast<long>(json_integer_value(json_object_get(cmd, "id")));
  bool go = true;
  if (c == "set") {
    json_t* v = json_object_get(cmd, "value");
    // Brings the JSON kinds down to one text form, so that commands and --set share one parser.
    // The number 1.5 becomes "1.500000", a text is passed as it is, and other kinds become an
    // empty text.
    std::string text = json_is_boolean(v) ? (json_is_true(v) ? "true" : "false")
                       : json_is_integer(v) ? std::to_string(json_integer_value(v))
                       : json_is_number(v) ? std::to_string(json_number_value(v))
                                           : Text(v, "");
    if (!SetFromText(m, id, text)) Error("set: no such peripheral or value");
  } else if (c == "configure") {
    json_t* opt = json_object_get(cmd, "option");
    json_t* lead = json_object_get(cmd, "lead");
    // A key that is left out is passed as -1, and a missing name as null, so that it can be told
    // from a 0 that was given. The current time goes along as the time of the change.
    if (IOModule_Configure(m, static_cast<uint16_t>(id), json_string_value(json_object_get(cmd, "name")),
                           opt ? static_cast<int>(json_integer_value(opt)) : -1,
                           lead ? static_cast<int>(json_integer_value(lead)) : -1, SystemTimeMS(nullptr)) != 0)
      Error("configure: no such peripheral");
  } else if (c == "silent") {
    m->m_Silent = json_is_true(json_object_get(cmd, "on")) ? 1 : 0;
  } else if (c == "noise") {
    m->m_NoiseRate = json_number_value(json_object_get(cmd, "rate"));
  } else if (c == "clock") {
    m->m_ClockOffsetMs = static_cast<int64_t>(json_integer_value(json_object_get(cmd, "offset_ms")));
  } else if (c == "status") {
    Status(m);
    FirmwareStatus(m);
  } else if (c == "target") {
    m->m_Settings.m_FWTarget = static_cast<uint32_t>(json_integer_value(json_object_get(cmd, "version")));
    if (json_is_string(json_object_get(cmd, "release")))
      HardwareDeviceRecord_SetRelease(&m->m_Settings, json_string_value(json_object_get(cmd, "release")));
    // The change needs a fresh time, because the two sides of the settings synchronisation go by
    // change times. The dirty flag tells the module that its settings differ from what was last
    // reported.
    m->m_Settings.m_SaveTime = SystemTimeMS(nullptr);
    m->m_SettingsDirty = 1;
  } else if (c == "fault") {
    if (!IOModuleBoot_Arm(&m->m_Boot, Text(json_object_get(cmd, "kind"), ""), Text(json_object_get(cmd, "step"), ""),
                          static_cast<uint32_t>(json_integer_value(json_object_get(cmd, "after"))),
                          static_cast<uint64_t>(json_integer_value(json_object_get(cmd, "ms")))))
      Error("fault: kind is fail, silent, reboot or none; step is erase, program or verify");
  } else if (c == "bootloader") {
    // Stands in for a restart: the boot loader has no firmware version, and a next heartbeat of 0
    // is due at once, so the controller learns of the new mode without waiting for the period to
    // run out.
    m->m_Boot.m_Mode = BootWire::Mode_Bootloader;
    m->m_Boot.m_FwVersion = 0;
    m->m_Boot.m_NextHeartbeat = 0;
  } else if (c == "quit") {
    go = false;
  } else {
    Error("unknown command: " + c);
  }
  json_decref(cmd);
  return go;
}

// Takes the options about firmware and returns false for a name it does not know, which ParseArgs
// then reports. The flash base is read with base 0 of strtoul, so both 0x08004000 and the decimal
// form work.
bool FirmwareArg(const std::string& a, const std::string& v, Options* o) {
  if (a == "--model") o->m_Model = v;
  else if (a == "--model-id") o->m_ModelId = atol(v.c_str());
  else if (a == "--hw-version") o->m_HwVersion = atol(v.c_str());
  else if (a == "--fw-version") o->m_FwVersion = atol(v.c_str());
  else if (a == "--flash") o->m_Flash = v;
  else if (a == "--heartbeat-ms") o->m_HeartbeatMs = atoll(v.c_str());
  else if (a == "--base") o->m_Base = strtoul(v.c_str(), nullptr, 0);
  else if (a == "--make-firmware") o->m_MakeFirmware = v;
  else if (a == "--version") o->m_Version = atol(v.c_str());
  else if (a == "--release") o->m_Release = v;
  else if (a == "--build") o->m_Build = v;
  else if (a == "--payload") o->m_Payload = v;
  else if (a == "--payload-size") o->m_PayloadSize = atol(v.c_str());
  else if (a == "--chunk") o->m_Chunk = atol(v.c_str());
  else if (a == "--image-out") o->m_ImageOut = v;
  else return false;
  return true;
}

// An empty file counts as read and leaves the vector empty. False means that the file could not be
// opened, and then the vector keeps what it had.
bool ReadBytes(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out->clear();
  uint8_t chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out->insert(out->end(), chunk, chunk + n);
  fclose(f);
  return true;
}

// The version is a parameter because the two callers take it from different options: MakeFirmware
// from --version and SetUpFirmware from --fw-version.
IOModuleBoot_FileDesc FileSpec(const Options& o, uint32_t version) {
  IOModuleBoot_FileDesc desc;
  desc.m_Version = version;
  desc.m_ModelName = o.m_Model;
  desc.m_ModelID = static_cast<uint8_t>(o.m_ModelId);
  desc.m_Release = o.m_Release;
  desc.m_Build = o.m_Build;
  desc.m_Base = static_cast<uint32_t>(o.m_Base);
  desc.m_Chunk = static_cast<uint32_t>(o.m_Chunk);
  return desc;
}

// Pseudo-random bytes that differ by version, so two images never agree by chance.
std::vector<uint8_t> Payload(size_t n, uint32_t seed) {
  std::vector<uint8_t> p(n);
  // Unsigned arithmetic wraps at 32 bits, so the same seed gives the same bytes on any machine.
  // The factor spreads neighbouring versions far apart.
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : p) {
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat after a short period, so the byte is taken from bits
    // 16 to 23. With seed 0, x starts at 1 and becomes 1103527590, which gives 0xC6 as the first
    // byte.
    b = static_cast<uint8_t>(x >> 16);
  }
  return p;
}

// Returns the exit code of the program: 2 for options that cannot be met, 1 when writing fails and
// 0 when done.
int MakeFirmware(const Options& o) {
  std::vector<uint8_t> payload;
  // With a payload file it has to be readable. Without one the size must not be negative, because
  // it is turned into an unsigned size further down.
  if (!o.m_Payload.empty() ? !ReadBytes(o.m_Payload, &payload) : o.m_PayloadSize < 0) {
    fprintf(stderr, "iomodule-sim: cannot read the payload\n");
    return 2;
  }
  if (o.m_Payload.empty()) payload = Payload(static_cast<size_t>(o.m_PayloadSize), static_cast<uint32_t>(o.m_Version));
  // Versions 0 and 1 have special meanings as targets, "latest" and "none", so a real image starts
  // at 2. The payload shares the flash with the descriptor, so their sum has to fit.
  if (o.m_Version < 2 || payload.size() + IOModuleBoot_DescriptorSize > IOModuleBoot_DefaultFlash) {
    fprintf(stderr, "iomodule-sim: a firmware needs --version 2 or more and fits %u bytes\n",
            static_cast<unsigned>(IOModuleBoot_DefaultFlash));
    return 2;
  }
  std::vector<uint8_t> image;
  std::vector<uint8_t> file = IOModuleBoot_MakeFile(FileSpec(o, static_cast<uint32_t>(o.m_Version)), payload, &image);
  // The image is written after the firmware file and just when --image-out was given. If the
  // firmware file fails, the image is not attempted.
  if (AtomicFile_Write(o.m_MakeFirmware.c_str(), file.data(), file.size(), AtomicFile_ModeDefault) != 0 ||
      (!o.m_ImageOut.empty() &&
       AtomicFile_Write(o.m_ImageOut.c_str(), image.data(), image.size(), AtomicFile_ModeDefault) != 0)) {
    fprintf(stderr, "iomodule-sim: cannot write %s\n", o.m_MakeFirmware.c_str());
    return 1;
  }
  // Goes straight to standard output, because this mode ends before g_Out is opened.
  printf("{\"event\":\"firmware_file\",\"file\":\"%s\",\"bytes\":%zu,\"image_bytes\":%zu,\"version\":%ld}\n",
         o.m_MakeFirmware.c_str(), file.size(), image.size(), o.m_Version);
  return 0;
}

// The module's identity and flash: the --flash file when there is one, else a firmware
// image of --fw-version (or an erased flash with --bootloader).
void SetUpFirmware(const Options& o, IOModule* m) {
  IOModuleBoot& b = m->m_Boot;
  b.m_ModelName = o.m_Model.substr(0, BootWire::ModelNameMax);
  b.m_ModelID = static_cast<uint8_t>(o.m_ModelId);
  b.m_HwVersion = static_cast<uint8_t>(o.m_HwVersion);
  b.m_HwBeta = o.m_Beta ? 1 : 0;
  b.m_Base = static_cast<uint32_t>(o.m_Base);
  // A period of 0 or less falls back to the default, since it would make the heartbeat due on each
  // turn of the loop.
  b.m_HeartbeatMs = o.m_HeartbeatMs > 0 ? static_cast<uint64_t>(o.m_HeartbeatMs) : IOModuleBoot_DefaultHeartbeatMs;
  std::vector<uint8_t> image;
  // A readable flash file comes before the other options, even before --bootloader. A file that
  // cannot be opened is treated as not there yet.
  if (!o.m_Flash.empty() && ReadBytes(o.m_Flash, &image)) {
    IOModuleBoot_LoadImage(&b, image);
  } else if (!o.m_Bootloader && o.m_FwVersion >= 2) {
    // Just the image is wanted here, so the returned file is dropped. The payload is seeded with
    // the version, so a module started twice with the same version has the same flash.
    IOModuleBoot_MakeFile(FileSpec(o, static_cast<uint32_t>(o.m_FwVersion)),
                          Payload(4096, static_cast<uint32_t>(o.m_FwVersion)), &image);
    IOModuleBoot_LoadImage(&b, image);
  }
  // Has to follow the loading, because the power-up decides from the flash whether the module runs
  // firmware or stays in the boot loader.
  IOModuleBoot_PowerUp(&b);
  // This is the path of a start without options, as --fw-version is 1 by default. There is no
  // image to check, so the mode set by the power-up is replaced.
  if (!o.m_Bootloader && image.empty() && o.m_FwVersion >= 0 && o.m_FwVersion < 2) {
    // Versions 0 and 1 are no real firmware version: the module simply runs, unversioned.
    b.m_Mode = BootWire::Mode_Firmware;
    b.m_FwVersion = static_cast<uint32_t>(o.m_FwVersion);
  }
  // Loading counts as a change of the flash. Clearing the mark keeps SaveFlash from writing until
  // the controller has really changed something.
  b.m_ImageChanged = 0;
}

// The mark is cleared after a successful write, so a failed one is tried again on the next save.
void SaveFlash(const Options& o, IOModule* m) {
  if (o.m_Flash.empty() || !m->m_Boot.m_ImageChanged) return;
  std::vector<uint8_t> image = IOModuleBoot_Image(&m->m_Boot);
  if (AtomicFile_Write(o.m_Flash.c_str(), image.data(), image.size(), AtomicFile_ModeDefault) == 0)
    m->m_Boot.m_ImageChanged = 0;
}

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(kHelp, stdout);
      exit(0);
    }
    // Switches without a value are handled before the check for a following argument, so they may
    // come last on the command line. The conditional expression picks the variable itself, which
    // is then set.
    if (a == "--quiet" || a == "--beta" || a == "--bootloader") {
      (a == "--quiet" ? g_Quiet : a == "--beta" ? o->m_Beta : o->m_Bootloader) = true;
      continue;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "iomodule-sim: %s needs a value (see --help)\n", a.c_str());
      return false;
    }
    // Takes the next argument as the value whatever it looks like, which is what makes
    // "--clock-offset -500" work.
    std::string v = argv[++i];
    if (a == "--peripherals") { o->m_Desc = v; o->m_KindsGiven = true; }
    else if (a == "--state") o->m_State = v;
    else if (a == "--link") o->m_Link = v;
    else if (a == "--set") o->m_Sets.push_back(v);
    else if (a == "--noise") o->m_Noise = atof(v.c_str());
    else if (a == "--clock-offset") o->m_ClockOffset = atoll(v.c_str());
    else if (a == "--save-time") o->m_SaveTime = strtoull(v.c_str(), nullptr, 10);
    else if (!FirmwareArg(a, v, o)) {
      fprintf(stderr, "iomodule-sim: unknown option %s (see --help)\n", a.c_str());
      return false;
    }
  }
  return true;
}

// Returns the controlling side of the terminal, or a negative number on failure, in which case the
// path is left alone. The path names the side that the controller opens.
int OpenTerminal(std::string* path) {
  char name[256];
  int master = SerialPort_OpenPseudoTerminal(name, sizeof name);
  if (master >= 0) *path = name;
  return master;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) return 2;
  // Making a file needs neither a terminal nor a module, so this ends before either is set up.
  if (!o.m_MakeFirmware.empty()) return MakeFirmware(o);
  const uint64_t wall = SystemTimeMS(nullptr);
  std::vector<IOModule_Channel> channels;
  HardwareDeviceRecord settings{};
  // Set before the file is read, because LoadState leaves the record alone when it fails.
  HardwareDeviceRecord_SetRelease(&settings, HardwareWire::DefaultRelease);
  bool loaded = LoadState(o, &channels, &settings);
  if (loaded && o.m_KindsGiven) {
    std::vector<IOModule_Channel> wanted;
    // Saved settings win over --peripherals as long as the number of peripherals is the same. A
    // saved list of five and an option that names eight gives a fresh set of eight with a new
    // change time. A list that does not parse leaves the saved one in use.
    if (IOModule_ParseKinds(o.m_Desc, o.m_SaveTime ? o.m_SaveTime : wall, &wanted) && wanted.size() != channels.size()) {
      // Another set of peripherals: the module's settings change now.
      for (IOModule_Channel& c : channels) Peripheral_Dispose(&c.m_Record);
      // The records now belong to channels, so they are not disposed of here. In the other branch
      // the unused list has to be released.
      channels = wanted;
      settings.m_SaveTime = o.m_SaveTime ? o.m_SaveTime : wall;
    } else {
      for (IOModule_Channel& c : wanted) Peripheral_Dispose(&c.m_Record);
    }
  } else if (!loaded) {
    if (!IOModule_ParseKinds(o.m_Desc, o.m_SaveTime ? o.m_SaveTime : wall, &channels)) {
      fprintf(stderr, "iomodule-sim: bad --peripherals %s (see --help)\n", o.m_Desc.c_str());
      return 2;
    }
    settings.m_SaveTime = o.m_SaveTime ? o.m_SaveTime : wall;
  }
  std::string path;
  int fd = OpenTerminal(&path);
  if (fd < 0) {
    fprintf(stderr, "iomodule-sim: no pseudo-terminal\n");
    return 1;
  }
  if (!o.m_Link.empty()) {
    // A link left by an earlier run would make symlink fail, so it is removed first. A link that
    // cannot be made gives a warning and the module runs without it.
    unlink(o.m_Link.c_str());
    if (symlink(path.c_str(), o.m_Link.c_str()) != 0) fprintf(stderr, "iomodule-sim: cannot link %s\n", o.m_Link.c_str());
  }
  // Our lines keep standard output; the libraries' own log goes nowhere.
  g_Out = fdopen(dup(STDOUT_FILENO), "w");
  fflush(stdout);
  int sink = open("/dev/null", O_WRONLY);
  dup2(sink, STDOUT_FILENO);
  close(sink);
  // When the reader of the events goes away, a write fails with an error instead of ending the
  // process, so the module stays on the line.
  signal(SIGPIPE, SIG_IGN);
  // No flags are set, so a signal interrupts a waiting call instead of having it restarted, and
  // the loop gets to see g_Stop soon.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  IOModule* m = new IOModule;
  // Set before the module is initialised, so that events raised early already have somewhere to
  // go.
  m->m_Event = OnEvent;
  m->m_NoiseRate = o.m_Noise;
  m->m_ClockOffsetMs = o.m_ClockOffset;
  if (IOModule_Initialize(m, fd, channels, settings, SystemMonotonicMS(nullptr)) != 0) return 1;
  SetUpFirmware(o, m);
  // Starting values need the channels, so they come after the initialisation. The text is split at
  // the first "=", so "3=true" sets peripheral 3. A bad entry is reported and the others still
  // apply.
  for (const std::string& s : o.m_Sets) {
    size_t eq = s.find('=');
    if (eq == std::string::npos || !SetFromText(m, atol(s.substr(0, eq).c_str()), s.substr(eq + 1)))
      fprintf(stderr, "iomodule-sim: bad --set %s\n", s.c_str());
  }
  {
    // Printed once the firmware and the starting values are in place, and after the link was made.
    // A program that waits for this line can open the port straight away.
    json_t* ready = json_pack("{s:s,s:s,s:i,s:I,s:s,s:i}", "event", "ready", "port", path.c_str(), "peripherals",
                              static_cast<int>(m->m_Channels.size()), "save_time",
                              static_cast<json_int_t>(m->m_Settings.m_SaveTime), "mode",
                              m->m_Boot.m_Mode == BootWire::Mode_Firmware ? "firmware" : "bootloader", "version",
                              static_cast<int>(m->m_Boot.m_FwVersion));
    char* s = json_dumps(ready, JSON_COMPACT);
    Print(s);
    free(s);
    json_decref(ready);
  }
  std::string saved, input;
  bool stdinOpen = true;
  // A time of 0 makes the first turn of the loop save, so the settings file exists soon after the
  // start.
  uint64_t nextSave = 0;
  while (!g_Stop) {
    pollfd p[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, static_cast<short>(stdinOpen ? POLLIN : 0), 0}};
    // Waits at most 5 ms, so that the module's own timing, such as heartbeats, goes on when
    // neither side sends anything.
    poll(p, 2, 5);
    IOModule_Work(m, SystemMonotonicMS(nullptr), SystemTimeMS(nullptr));
    // When the other end of a pipe is closed, there may be a hang-up without data to read. The
    // read then returns 0, which is how the end of the input is noticed.
    if (stdinOpen && (p[1].revents & (POLLIN | POLLHUP))) {
      char buf[4096];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) {
        stdinOpen = false;  // keep running: the module lives until it is told to end
      } else {
        input.append(buf, static_cast<size_t>(n));
        size_t nl;
        // One read can bring several commands or part of one. Complete lines are run in order, and
        // the rest waits in the buffer for the next read.
        while ((nl = input.find('\n')) != std::string::npos) {
          std::string line = input.substr(0, nl);
          input.erase(0, nl + 1);
          // After "quit" the lines that have already arrived are still run, because the flag is
          // tested by the outer loop.
          if (!line.empty() && !Command(m, line)) g_Stop = 1;
        }
        if (input.size() > 65536) input.clear();  // a line that never ends is dropped
      }
    }
    const uint64_t t = SystemMonotonicMS(nullptr);
    // Checks for changes four times a second at most, so a burst of changes ends up in few writes.
    // A module that is killed loses no more than about the last quarter of a second.
    if (t >= nextSave) {
      nextSave = t + 250;
      SaveState(o, *m, &saved);
      SaveFlash(o, m);
    }
  }
  // Catches what changed since the last timed save. Both calls need the module, so they come
  // before it is disposed of, and the terminal is closed after that.
  SaveState(o, *m, &saved);
  SaveFlash(o, m);
  IOModule_Dispose(m);
  delete m;
  if (!o.m_Link.empty()) unlink(o.m_Link.c_str());
  close(fd);
  return 0;
}
