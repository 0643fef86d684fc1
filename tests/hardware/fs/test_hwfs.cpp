// The module file system image against an independent reader and writer
// (tests/hardware/fs/hwfs_reader.py): what the controller writes is parsed by the script,
// images the script builds (good and damaged) are mounted and read by the controller.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/fileeeprom.hpp"
#include "hardware/fs/hwfs.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/script_json.hpp"
#include "tests/support/security_tools.hpp"

namespace {

std::string Script() { return std::string("/usr/bin/python3 ") + KIVO_SOURCE_DIR + "/tests/hardware/fs/hwfs_reader.py"; }

using Json = ScriptJson;
json_t* RunJson(const std::string& args) { return Script_RunJson(Script() + " " + args); }

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return v;
}

class Image : public ::testing::Test {
 protected:
  void SetUp() override { m_Dir = std::make_unique<SecTempDir>(true); }
  void TearDown() override { Unmount(); }

  int Mount() {
    Unmount();
    EXPECT_GE(FileEEPROM_Initialize(&m_File, HardwareMemory_FileName), 0);
    m_Open = true;
    HardwareMemory_InitializeFileEEPROM(&m_Memory, &m_File);
    m_Fs = std::make_unique<HWFS>();
    return HWFS_Mount(m_Fs.get(), &m_Memory);
  }
  void Unmount() {
    m_Fs.reset();
    if (m_Open) FileEEPROM_Dispose(&m_File);
    m_Open = false;
  }
  HWFS* Fs() { return m_Fs.get(); }
  std::string ErrorText() { return HWFS_Error_String(m_Fs->m_Error); }

  // Writes data to path with mode in one call; 0 or the error code.
  int Put(const std::string& path, const char* mode, const std::vector<uint8_t>& data) {
    int fd = HWFS_Open(Fs(), path.c_str(), mode);
    if (fd < 0) return Fs()->m_Error;
    int r = HWFS_Write(Fs(), fd, data.data(), static_cast<uint32_t>(data.size()));
    int code = r == 0 ? 0 : Fs()->m_Error;
    HWFS_Close(Fs(), fd);
    return code;
  }
  // The whole file read in pieces of `piece`; the error code of the first failing read
  // other than end of file.
  std::vector<uint8_t> Get(const std::string& path, uint32_t piece, int* error) {
    std::vector<uint8_t> out;
    *error = 0;
    int fd = HWFS_Open(Fs(), path.c_str(), "r");
    if (fd < 0) {
      *error = Fs()->m_Error;
      return out;
    }
    std::vector<uint8_t> buf(piece);
    for (int guard = 0; guard < 100000; ++guard) {
      int n = HWFS_Read(Fs(), fd, buf.data(), piece);
      if (n < 0) {
        if (Fs()->m_Error != HWFS_EndOfFile) *error = Fs()->m_Error;
        break;
      }
      out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    HWFS_Close(Fs(), fd);
    return out;
  }
  json_t* Dump() { return RunJson("dump " + m_Dir->File(HardwareMemory_FileName)); }

  std::unique_ptr<SecTempDir> m_Dir;
  FileEEPROM m_File{};
  bool m_Open = false;
  HardwareMemory m_Memory{};
  std::unique_ptr<HWFS> m_Fs;
};

TEST_F(Image, FreshFileIsFormatted) {
  ASSERT_EQ(Mount(), 1);
  EXPECT_EQ(Fs()->m_Error, HWFS_GeneralError);  // the reason: no header could be read
  Json d;
  d.m = Dump();
  ASSERT_NE(d.m, nullptr);
  EXPECT_EQ(json_integer_value(json_object_get(d.m, "size")), 32768);
  json_t* h = json_object_get(d.m, "header");
  EXPECT_TRUE(json_is_true(json_object_get(h, "ok")));
  EXPECT_EQ(json_integer_value(json_object_get(h, "version")), 1);
  EXPECT_STREQ(json_string_value(json_object_get(h, "magic")), "KIVO");
  json_t* entries = json_object_get(d.m, "entries");
  ASSERT_EQ(json_array_size(entries), 1u);
  EXPECT_STREQ(json_string_value(json_object_get(json_array_get(entries, 0), "name")), "/");
  EXPECT_EQ(json_integer_value(json_object_get(d.m, "free")), 512 - 43);
  EXPECT_EQ(json_array_size(json_object_get(d.m, "bad")), 0u);
  // Mounted again it is taken as it is.
  EXPECT_EQ(Mount(), 0);
}

// A sequence of create, write, append, truncate and delete steps; after each one the
// independent reader must find exactly the files of a simple model.
TEST_F(Image, FileOperationsSeenByIndependentReader) {
  ASSERT_EQ(Mount(), 1);
  struct Step {
    const char* op;  // "w" / "a" / "ra": open with that mode and write; "del": delete
    const char* path;
    size_t length;
    int code;
  } steps[] = {
      {"w", "/device", 60, 0},          // two blocks, 56 + 4
      {"a", "/device", 10, 0},          // append inside the second block
      {"a", "device", 50, 0},           // same file without the slash, crosses into a third block
      {"w", "/device", 14, 0},          // truncate
      {"a", "/cfg/io/x1", 200, 0},      // new nested file from "a": first block on first write
      {"ra", "/cfg/io/x2", 56, 0},      // exactly one block
      {"ra", "/cfg/io/x2", 1, 0},       // and one byte into the next
      {"w", "/cfg/empty", 0, 0},
      {"del", "/device", 0, 0},
      {"del", "/cfg/io", 0, HWFS_InvalidOperation},  // not empty
      {"del", "/nothere", 0, HWFS_NoSuchFile},
      {"del", "/", 0, HWFS_InvalidOperation},
      {"w", "/device", 120, 0},         // the name again, blocks reused
  };
  std::map<std::string, std::vector<uint8_t>> model;
  uint8_t seed = 1;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.op) + " " + s.path);
    std::string key = s.path[0] == '/' ? s.path : std::string("/") + s.path;
    std::vector<uint8_t> data = Pattern(s.length, seed++);
    int code;
    if (strcmp(s.op, "del") == 0) {
      code = HWFS_Delete(Fs(), s.path) == 0 ? 0 : Fs()->m_Error;
      if (code == 0) model.erase(key);
    } else {
      code = Put(s.path, s.op, data);
      if (code == 0) {
        std::vector<uint8_t>& f = model[key];
        if (strcmp(s.op, "w") == 0) f.clear();
        f.insert(f.end(), data.begin(), data.end());
      }
    }
    ASSERT_EQ(code, s.code) << HWFS_Error_String(code);
    Json d;
    d.m = Dump();
    ASSERT_NE(d.m, nullptr);
    json_t* files = json_object_get(d.m, "files");
    size_t fileCount = 0;
    size_t blocks = 0;
    const char* p;
    json_t* f;
    json_object_foreach(files, p, f) {
      if (json_is_true(json_object_get(f, "dir"))) continue;
      ++fileCount;
      ASSERT_TRUE(model.count(p)) << p;
      EXPECT_TRUE(json_is_null(json_object_get(f, "error"))) << p;
      EXPECT_EQ(json_string_value(json_object_get(f, "content")), Sec_Hex(model[p])) << p;
      blocks += json_array_size(json_object_get(f, "blocks"));
    }
    EXPECT_EQ(fileCount, model.size());
    // Every data block in use belongs to exactly the files' chains (an empty file holds one).
    size_t inUse = json_array_size(json_object_get(d.m, "data_in_use"));
    size_t emptyFiles = 0;
    for (auto& [name, content] : model) emptyFiles += content.empty() ? 1 : 0;
    EXPECT_EQ(inUse, blocks + emptyFiles);
    EXPECT_EQ(json_array_size(json_object_get(d.m, "bad")), 0u);
  }
  // After a new mount the controller reads the same contents.
  ASSERT_EQ(Mount(), 0);
  for (auto& [name, content] : model) {
    int err = 0;
    EXPECT_EQ(Get(name, 46, &err), content) << name;
    EXPECT_EQ(err, 0) << name;
  }
}

// Images the independent writer lays out, read in pieces that cross block ends; then the
// controller extends one of them and the reader sees it.
TEST_F(Image, ReadsImagesOfTheIndependentWriter) {
  const size_t sizes[] = {0, 1, 14, 55, 56, 57, 112, 113, 500, 2000};
  json_t* layout = json_object();
  json_t* files = json_array();
  std::map<std::string, std::vector<uint8_t>> want;
  int n = 0;
  for (size_t s : sizes) {
    std::string path = (n % 2 ? "/a/b/f" : "/g") + std::to_string(n);
    want[path] = Pattern(s, static_cast<uint8_t>(n + 40));
    json_array_append_new(files, json_pack("{s:s, s:s}", "path", path.c_str(), "content", Sec_Hex(want[path]).c_str()));
    ++n;
  }
  json_object_set_new(layout, "files", files);
  json_object_set_new(layout, "dirs", json_pack("[s]", "/emptydir"));
  ASSERT_EQ(json_dump_file(layout, m_Dir->File("layout.json").c_str(), 0), 0);
  json_decref(layout);
  Json made;
  made.m = RunJson("make " + m_Dir->File("layout.json") + " " + m_Dir->File(HardwareMemory_FileName));
  ASSERT_EQ(Mount(), 0);
  for (uint32_t piece : {1u, 46u, 56u, 4096u}) {
    for (auto& [path, content] : want) {
      int err = 0;
      EXPECT_EQ(Get(path, piece, &err), content) << path << " in pieces of " << piece;
      EXPECT_EQ(err, 0) << path;
    }
  }
  // Reading 46 bytes from a 14-byte file gives 14.
  int fd = HWFS_Open(Fs(), "/g2", "r");
  ASSERT_GE(fd, 0);
  uint8_t buf[46];
  EXPECT_EQ(HWFS_Read(Fs(), fd, buf, 46), 14);
  EXPECT_EQ(HWFS_Read(Fs(), fd, buf, 46), -1);
  EXPECT_EQ(ErrorText(), "End of file");
  HWFS_Close(Fs(), fd);
  EXPECT_GE(HWFS_Open(Fs(), "/emptydir", "d"), 0);

  std::vector<uint8_t> more = Pattern(100, 9);
  ASSERT_EQ(Put("/g4", "a", more), 0);
  want["/g4"].insert(want["/g4"].end(), more.begin(), more.end());
  Json d;
  d.m = Dump();
  EXPECT_EQ(json_string_value(json_object_get(json_object_get(json_object_get(d.m, "files"), "/g4"), "content")),
            Sec_Hex(want["/g4"]));
}

// The descriptor and path rules, each with its error text.
TEST_F(Image, DescriptorAndPathRules) {
  ASSERT_EQ(Mount(), 1);
  int w = HWFS_Open(Fs(), "/f", "w");
  EXPECT_EQ(w, 15);  // the highest free descriptor
  EXPECT_EQ(HWFS_Open(Fs(), "/f", "w"), -1);
  EXPECT_EQ(ErrorText(), "File already open");
  EXPECT_EQ(HWFS_Open(Fs(), "/f", "a"), -1);
  EXPECT_EQ(ErrorText(), "File already open");
  int r = HWFS_Open(Fs(), "/f", "r");
  EXPECT_EQ(r, 14);  // reading while it is open for writing is allowed
  uint8_t b[4] = {1, 2, 3, 4};
  EXPECT_EQ(HWFS_Write(Fs(), r, b, 4), -1);
  EXPECT_EQ(ErrorText(), "Invalid operation");
  EXPECT_EQ(HWFS_Read(Fs(), w, b, 4), -1);
  EXPECT_EQ(ErrorText(), "Invalid operation");
  EXPECT_EQ(HWFS_Close(Fs(), 16), -1);
  EXPECT_EQ(ErrorText(), "Index out of range");
  EXPECT_EQ(HWFS_Delete(Fs(), "/f"), -1);
  EXPECT_EQ(ErrorText(), "File already open");

  struct Bad {
    const char* path;
    const char* mode;
    const char* text;
  } bad[] = {
      {"/f", "x", "Invalid mode"},
      {"", "r", "Invalid path"},
      {"/abcdefghi", "w", "Name too long"},
      {"/dir/abcdefghi/x", "w", "Name too long"},
      {"/missing", "r", "No such file or directory"},
      {"/f/x", "w", "Invalid parent"},
      {"/f", "d", "Invalid operation"},
      {"/", "r", "Invalid operation"},
  };
  for (const Bad& c : bad) {
    int before = 0;
    for (const HWFS_Descriptor& d : Fs()->m_Files) before += d.m_Entry >= 0;
    EXPECT_EQ(HWFS_Open(Fs(), c.path, c.mode), -1) << c.path << " " << c.mode;
    EXPECT_EQ(ErrorText(), c.text) << c.path << " " << c.mode;
    int after = 0;
    for (const HWFS_Descriptor& d : Fs()->m_Files) after += d.m_Entry >= 0;
    EXPECT_EQ(after, before);  // a failed open holds no descriptor
  }
  // A refused long name made no directory on the way.
  EXPECT_EQ(HWFS_TableFindPath(Fs(), "/dir", 0, 1), -1);
  int d = HWFS_Open(Fs(), "/", "d");
  ASSERT_GE(d, 0);
  EXPECT_EQ(HWFS_Read(Fs(), d, b, 4), -1);
  EXPECT_EQ(ErrorText(), "Invalid operation");

  // 16 descriptors in all.
  int opened = 3;
  for (; opened < HWFS_Descriptors; ++opened) ASSERT_GE(HWFS_Open(Fs(), "/f", "r"), 0);
  EXPECT_EQ(HWFS_Open(Fs(), "/f", "r"), -1);
  EXPECT_EQ(ErrorText(), "Too many files");
  for (int i = 0; i < HWFS_Descriptors; ++i) HWFS_Close(Fs(), i);

  // 125 entries beside the root; the 127th is refused.
  int made = 0;
  for (int i = 0; i < 200; ++i) {
    std::string p = "/n" + std::to_string(i);
    int fd = HWFS_Open(Fs(), p.c_str(), "a");
    if (fd < 0) break;
    HWFS_Close(Fs(), fd);
    ++made;
  }
  EXPECT_EQ(made, 125 - 1);  // "/f" is one of them
  EXPECT_EQ(ErrorText(), "Out of table");
}

// Filling the image: the write that finds no block fails with "Out of space" and the size
// only counts what was written before; deleting gives every block back.
TEST_F(Image, FullImage) {
  ASSERT_EQ(Mount(), 1);
  std::vector<uint8_t> chunk = Pattern(1000, 3);
  std::vector<uint8_t> model;
  int fd = HWFS_Open(Fs(), "/big", "w");
  ASSERT_GE(fd, 0);
  int code = 0;
  for (int i = 0; i < 40; ++i) {
    if (HWFS_Write(Fs(), fd, chunk.data(), static_cast<uint32_t>(chunk.size())) != 0) {
      code = Fs()->m_Error;
      break;
    }
    model.insert(model.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(code, HWFS_OutOfSpace);
  EXPECT_EQ(model.size(), 26000u);  // 469 blocks of 56 bytes hold 26264
  HWFS_Close(Fs(), fd);
  EXPECT_EQ(HWFS_Open(Fs(), "/other", "w"), -1);
  EXPECT_EQ(ErrorText(), "Out of space");
  Json d;
  d.m = Dump();
  json_t* big = json_object_get(json_object_get(d.m, "files"), "/big");
  EXPECT_EQ(json_integer_value(json_object_get(big, "size")), 26000);
  EXPECT_EQ(json_string_value(json_object_get(big, "content")), Sec_Hex(model));
  EXPECT_EQ(json_integer_value(json_object_get(d.m, "free")), 0);
  ASSERT_EQ(HWFS_Delete(Fs(), "/big"), 0);
  ASSERT_EQ(HWFS_Delete(Fs(), "/other"), 0);
  Json e;
  e.m = Dump();
  EXPECT_EQ(json_integer_value(json_object_get(e.m, "free")), 512 - 43);
}

// Damaged images: each ends in an error (or a format, or a rebuilt root) and never in a
// loop; a damaged file can still be rewritten with "w" without touching another file.
TEST_F(Image, DamagedImages) {
  struct Case {
    const char* label;
    const char* damage;    // JSON array of damage ops
    int mount;             // HWFS_Mount result
    int mountError;        // the cause left by a format
    const char* path;      // file read after mount
    int readError;         // error of reading it whole (0 = reads as written)
  } cases[] = {
      {"cycle", R"([{"op":"next","path":"/a","index":2,"value":43},{"op":"size","path":"/a","value":1000}])", 0, 0, "/a", HWFS_InvalidBlockType},
      {"self loop", R"([{"op":"next","path":"/a","index":0,"value":43},{"op":"size","path":"/a","value":4000000000}])", 0, 0, "/a", HWFS_InvalidBlockType},
      {"next out of range", R"([{"op":"next","path":"/a","index":1,"value":600}])", 0, 0, "/a", HWFS_InvalidBlockType},
      {"next is block 0", R"([{"op":"next","path":"/a","index":0,"value":0}])", 0, 0, "/a", HWFS_InvalidBlockType},
      {"next is a table block", R"([{"op":"next","path":"/a","index":0,"value":5}])", 0, 0, "/a", HWFS_InvalidBlockType},
      {"no first block", R"([{"op":"first","path":"/a","value":0}])", 0, 0, "/a", HWFS_InvalidBlockType},
      {"first out of range", R"([{"op":"first","path":"/a","value":65535}])", 0, 0, "/a", HWFS_InvalidBlockType},
      {"bad check in chain", R"([{"op":"check","block":44}])", 0, 0, "/a", HWFS_IOReadError},
      {"free block in chain", R"([{"op":"flags","block":44,"value":1}])", 0, 0, "/a", HWFS_IOReadError},
      {"unusable block", R"([{"op":"flags","block":44,"value":13}])", 0, 0, "/a", HWFS_IOReadError},
      {"not a data block", R"([{"op":"type","block":44,"value":2}])", 0, 0, "/a", HWFS_InvalidBlockType},
      {"shared with another file", R"([{"op":"next","path":"/b","index":0,"value":44},{"op":"size","path":"/b","value":150}])", 0, 0, "/b", HWFS_InvalidBlockType},
      {"size beyond chain", R"([{"op":"size","path":"/b","value":100}])", 0, 0, "/b", HWFS_InvalidBlockType},
      {"bad entry type", R"([{"op":"entry_type","path":"/b","value":9}])", 0, 0, "/b", HWFS_NoSuchFile},
      {"table block 1 damaged", R"([{"op":"check","block":1}])", 0, 0, "/c", 0},
      {"header check", R"([{"op":"check","block":0}])", 1, HWFS_GeneralError, "/a", HWFS_NoSuchFile},
      {"header version", R"([{"op":"version","value":2}])", 1, HWFS_UnknownBlockVersion, "/a", HWFS_NoSuchFile},
      {"header magic", R"([{"op":"magic"}])", 1, HWFS_WrongSanityBytes, "/a", HWFS_NoSuchFile},
  };
  const std::vector<uint8_t> a = Pattern(150, 1), b = Pattern(30, 2), c = Pattern(70, 3);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    json_error_t err;
    json_t* damage = json_loads(k.damage, 0, &err);
    ASSERT_NE(damage, nullptr) << err.text;
    // /a: blocks 43-45, /b: 46, /c: 47-48 (entries 1, 2 and 3: /c sits in table block 2).
    json_t* layout = json_pack("{s:[{s:s,s:s},{s:s,s:s},{s:s,s:s}], s:o}", "files", "path", "/a", "content",
                             Sec_Hex(a).c_str(), "path", "/b", "content", Sec_Hex(b).c_str(), "path", "/c", "content",
                             Sec_Hex(c).c_str(), "damage", damage);
    ASSERT_EQ(json_dump_file(layout, m_Dir->File("layout.json").c_str(), 0), 0);
    json_decref(layout);
    Json made;
    made.m = RunJson("make " + m_Dir->File("layout.json") + " " + m_Dir->File(HardwareMemory_FileName));
    ASSERT_EQ(Mount(), k.mount);
    if (k.mount == 1) {
      EXPECT_EQ(Fs()->m_Error, k.mountError);
      EXPECT_EQ(Fs()->m_Table[0].m_Type, HWFS_EntryDirectory);
    }
    int e = 0;
    std::vector<uint8_t> got = Get(k.path, 4096, &e);
    EXPECT_EQ(e, k.readError) << HWFS_Error_String(e);
    if (k.readError == 0) {
      EXPECT_EQ(got, std::string(k.path) == "/c" ? c : (std::string(k.path) == "/b" ? b : a));
    }
    if (std::string(k.label) == "table block 1 damaged") {
      // Rewritten at mount with the root and two free entries.
      Json t;
      t.m = Dump();
      ASSERT_NE(t.m, nullptr);
      EXPECT_EQ(json_array_size(json_object_get(t.m, "bad")), 0u);
      json_t* root = json_array_get(json_object_get(t.m, "entries"), 0);
      EXPECT_EQ(json_integer_value(json_object_get(root, "index")), 0);
      EXPECT_STREQ(json_string_value(json_object_get(root, "name")), "/");
      EXPECT_TRUE(json_is_true(json_object_get(root, "table_ok")));
    }
    // The root is always there to be listed.
    int d = HWFS_Open(Fs(), "/", "d");
    EXPECT_GE(d, 0);
    HWFS_Close(Fs(), d);
    if (k.mount == 1) continue;
    // Rewriting the damaged file works and leaves the other files as they were.
    std::vector<uint8_t> fresh = Pattern(130, 77);
    ASSERT_EQ(Put(k.path, "w", fresh), 0) << ErrorText();
    EXPECT_EQ(Get(k.path, 4096, &e), fresh);
    EXPECT_EQ(e, 0);
    if (std::string(k.path) != "/a" && std::string(k.label) != "table block 1 damaged") {
      EXPECT_EQ(Get("/a", 4096, &e), a);
      EXPECT_EQ(e, 0);
    }
    if (std::string(k.path) != "/c") {
      EXPECT_EQ(Get("/c", 4096, &e), c);
      EXPECT_EQ(e, 0);
    }
    Json dump;
    dump.m = Dump();
    ASSERT_NE(dump.m, nullptr);
    json_t* fr = json_object_get(json_object_get(dump.m, "files"), k.path);
    EXPECT_EQ(json_string_value(json_object_get(fr, "content")), Sec_Hex(fresh));
    EXPECT_TRUE(json_is_null(json_object_get(fr, "error")));
  }
}

// Block level: every refusal code, and a write whose read-back differs.
struct MemoryDevice {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(HardwareMemory_DeviceSize, 0);
  bool dropWrites = false;
  bool failWrites = false;
  static int Read(void* ctx, uint32_t at, void* buf, int32_t n) {
    auto* m = static_cast<MemoryDevice*>(ctx);
    if (at + static_cast<uint64_t>(n) > m->bytes.size()) return -1;
    memcpy(buf, m->bytes.data() + at, static_cast<size_t>(n));
    return 0;
  }
  static int Write(void* ctx, uint32_t at, const void* data, int32_t n) {
    auto* m = static_cast<MemoryDevice*>(ctx);
    if (m->failWrites || at + static_cast<uint64_t>(n) > m->bytes.size()) return -1;
    if (!m->dropWrites) memcpy(m->bytes.data() + at, data, static_cast<size_t>(n));
    return 0;
  }
};

TEST(HardwareMemoryBlocks, ReadCodesAndVerifiedWrites) {
  MemoryDevice dev;
  HardwareMemory m;
  HardwareMemory_Initialize(&m, MemoryDevice::Read, MemoryDevice::Write, nullptr, &dev);
  memset(m.m_Block, 0, sizeof m.m_Block);
  memcpy(m.m_Block + 3, "payload", 7);
  ASSERT_EQ(_HardwareMemory_WriteBlock(&m, 50, 0), 0);
  uint8_t data[HardwareMemory_DataSize];
  ASSERT_EQ(HardwareMemory_ReadBlock(&m, 50, data), 0);
  EXPECT_EQ(memcmp(data, "payload", 7), 0);
  EXPECT_EQ(HardwareMemory_ReadBlock(&m, 512, data), -6);
  EXPECT_EQ(HardwareMemory_ReadBlock(&m, 51, data), -3);  // never written: zeros fail the check

  auto patched = [&](int at, uint8_t value) {
    std::vector<uint8_t> keep(dev.bytes.begin() + 50 * 64, dev.bytes.begin() + 51 * 64);
    dev.bytes[50 * 64 + at] = value;
    uint16_t c = HardwareMemory_Check(dev.bytes.data() + 50 * 64);
    dev.bytes[50 * 64 + 62] = static_cast<uint8_t>(c >> 8);
    dev.bytes[50 * 64 + 63] = static_cast<uint8_t>(c);
    int r = HardwareMemory_ReadBlock(&m, 50, data);
    std::copy(keep.begin(), keep.end(), dev.bytes.begin() + 50 * 64);
    return r;
  };
  EXPECT_EQ(patched(0, 'X'), -5);
  EXPECT_EQ(patched(2, 0x06), -4);  // version 2
  EXPECT_EQ(patched(2, 0x0D), -8);
  EXPECT_EQ(patched(2, 0x01), -7);
  dev.bytes[50 * 64 + 10] ^= 0xFF;  // content changed, check not
  EXPECT_EQ(HardwareMemory_ReadBlock(&m, 50, data), -3);

  // Free blocks: the scan starts at the hint, wraps to 1 and never gives block 0.
  for (uint32_t bl = 0; bl < 512; ++bl) {
    memset(m.m_Block, 0, sizeof m.m_Block);
    ASSERT_EQ(_HardwareMemory_WriteBlock(&m, bl, bl != 7 && bl != 300 ? 0 : 1), 0);
  }
  EXPECT_EQ(HardwareMemory_GetFreeBlock(&m, 0), 7u);
  EXPECT_EQ(HardwareMemory_GetFreeBlock(&m, 8), 300u);
  EXPECT_EQ(HardwareMemory_GetFreeBlock(&m, 301), 7u);
  EXPECT_EQ(HardwareMemory_GetFreeBlock(&m, 9999), 7u);

  LogCapture_Start();
  dev.dropWrites = true;
  memcpy(m.m_Block + 3, "other", 5);
  EXPECT_EQ(_HardwareMemory_WriteBlock(&m, 20, 0), -10);
  dev.dropWrites = false;
  dev.failWrites = true;
  EXPECT_EQ(_HardwareMemory_WriteBlock(&m, 20, 0), -2);
  std::string log = LogCapture_Stop();
  EXPECT_NE(log.find("HardwareMemory_ReadBlock(VERIFY): -3"), std::string::npos) << log;
  EXPECT_NE(log.find("_HardwareMemory->m_Write: -1"), std::string::npos) << log;
}

// A block whose write does not read back fails the write with "IO write error", and the
// file keeps its old size: the size follows the data, never leads it.
TEST(HwfsOnMemory, FailedWriteKeepsTheSize) {
  MemoryDevice dev;
  HardwareMemory m;
  HardwareMemory_Initialize(&m, MemoryDevice::Read, MemoryDevice::Write, nullptr, &dev);
  auto fs = std::make_unique<HWFS>();
  LogCapture_Start();
  ASSERT_EQ(HWFS_Mount(fs.get(), &m), 1);
  int fd = HWFS_Open(fs.get(), "/f", "w");
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> data = Pattern(50, 5);
  ASSERT_EQ(HWFS_Write(fs.get(), fd, data.data(), 50), 0);
  dev.dropWrites = true;
  EXPECT_EQ(HWFS_Write(fs.get(), fd, data.data(), 50), -1);
  EXPECT_STREQ(HWFS_Error_String(fs->m_Error), "IO write error");
  dev.dropWrites = false;
  LogCapture_Stop();
  HWFS_Close(fs.get(), fd);
  // Mounted afresh from the device: 50 bytes, as written.
  auto again = std::make_unique<HWFS>();
  ASSERT_EQ(HWFS_Mount(again.get(), &m), 0);
  fd = HWFS_Open(again.get(), "/f", "r");
  ASSERT_GE(fd, 0);
  uint8_t back[200];
  EXPECT_EQ(HWFS_Read(again.get(), fd, back, sizeof back), 50);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 50), data);
}

TEST(HwfsErrors, Texts) {
  const char* want[] = {"OK", "General error", "Out of table", "No such file or directory", "Out of space",
                        "Name too long", "Invalid mode", "Invalid path", "Invalid parent", "Out of memory",
                        "IO write error", "IO read error", "Unknown block version", "Wrong sanity bytes",
                        "File already open", "Invalid operation", "Invalid block type", "End of file",
                        "Start of file", "Root not found", "Too many files", "Index out of range"};
  for (int i = 0; i < HWFS_ErrorCount; ++i) EXPECT_STREQ(HWFS_Error_String(i), want[i]) << i;
  EXPECT_STREQ(HWFS_Error_String(22), "Unknown error");
}

}  // namespace

namespace {

// A memory device that counts block reads and can be cut off after a number of writes
// (what a process killed in the middle of a save leaves behind).
struct CountingDevice : MemoryDevice {
  uint64_t reads = 0;
  int64_t writesLeft = -1;  // < 0: no limit
  static int CountRead(void* ctx, uint32_t at, void* buf, int32_t n) {
    auto* m = static_cast<CountingDevice*>(ctx);
    ++m->reads;
    return Read(ctx, at, buf, n);
  }
  static int CutWrite(void* ctx, uint32_t at, const void* data, int32_t n) {
    auto* m = static_cast<CountingDevice*>(ctx);
    if (m->writesLeft == 0) return 0;  // the process is gone: nothing more reaches the store
    if (m->writesLeft > 0) --m->writesLeft;
    return Write(ctx, at, data, n);
  }
};

}  // namespace

// Reading a file piece by piece costs about one block read per block, not the chain again
// from the start for every piece.
TEST(HwfsOnMemory, ReadsAreLinear) {
  CountingDevice dev;
  HardwareMemory m;
  HardwareMemory_Initialize(&m, CountingDevice::CountRead, CountingDevice::CutWrite, nullptr, &dev);
  auto fs = std::make_unique<HWFS>();
  ASSERT_EQ(HWFS_Mount(fs.get(), &m), 1);
  const std::vector<uint8_t> data = Pattern(56 * 200, 7);  // 200 blocks
  ASSERT_EQ(HWFS_ReplaceFile(fs.get(), "/big", data.data(), static_cast<uint32_t>(data.size())), 0);
  int fd = HWFS_Open(fs.get(), "/big", "r");
  ASSERT_GE(fd, 0);
  dev.reads = 0;
  std::vector<uint8_t> got;
  uint8_t piece[10];
  int n;
  while ((n = HWFS_Read(fs.get(), fd, piece, sizeof piece)) > 0) got.insert(got.end(), piece, piece + n);
  EXPECT_EQ(fs->m_Error, HWFS_EndOfFile);
  EXPECT_EQ(got, data);
  // 1120 pieces over 200 blocks: each piece reads its block (and the link to the next).
  EXPECT_LT(dev.reads, 3000u) << "quadratic reading would take about 112000 block reads";
  // A write to the file meanwhile makes the next read start again from the chain.
  HWFS_Close(fs.get(), fd);
  fd = HWFS_Open(fs.get(), "/big", "r");
  ASSERT_EQ(HWFS_Read(fs.get(), fd, piece, sizeof piece), 10);
  std::vector<uint8_t> other = Pattern(100, 9);
  ASSERT_EQ(HWFS_ReplaceFile(fs.get(), "/big", other.data(), 100), 0);
  ASSERT_EQ(HWFS_Read(fs.get(), fd, piece, sizeof piece), 10);
  EXPECT_EQ(std::vector<uint8_t>(piece, piece + 10), std::vector<uint8_t>(other.begin() + 10, other.begin() + 20));
  HWFS_Close(fs.get(), fd);
}

// A replacement cut off after any number of block writes leaves the old content or the
// new one, never a mix or an empty file, and the next mount frees what it left behind.
TEST(HwfsOnMemory, ReplaceIsOldOrNewAfterACut) {
  const std::vector<uint8_t> oldData = Pattern(80, 1), newData = Pattern(150, 2);
  for (int64_t cut = 0; cut < 12; ++cut) {
    SCOPED_TRACE(cut);
    CountingDevice dev;
    HardwareMemory m;
    HardwareMemory_Initialize(&m, CountingDevice::CountRead, CountingDevice::CutWrite, nullptr, &dev);
    auto fs = std::make_unique<HWFS>();
    ASSERT_EQ(HWFS_Mount(fs.get(), &m), 1);
    ASSERT_EQ(HWFS_ReplaceFile(fs.get(), "/PIO/3.pio", oldData.data(), 80), 0);
    dev.writesLeft = cut;
    HWFS_ReplaceFile(fs.get(), "/PIO/3.pio", newData.data(), 150);
    dev.writesLeft = -1;
    fs = std::make_unique<HWFS>();
    ASSERT_EQ(HWFS_Mount(fs.get(), &m), 0);
    int fd = HWFS_Open(fs.get(), "/PIO/3.pio", "r");
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> got(300);
    int n = HWFS_Read(fs.get(), fd, got.data(), 300);
    HWFS_Close(fs.get(), fd);
    ASSERT_GT(n, 0);
    got.resize(static_cast<size_t>(n));
    EXPECT_TRUE(got == oldData || got == newData) << n;
    // Nothing is lost for good: the file can be replaced many times over.
    for (int i = 0; i < 600; ++i)
      ASSERT_EQ(HWFS_ReplaceFile(fs.get(), "/PIO/3.pio", newData.data(), 150), 0) << i << " " << HWFS_Error_String(fs->m_Error);
  }
}
