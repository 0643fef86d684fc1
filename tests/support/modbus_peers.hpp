/*
 * Provides the far end of a serial Modbus line without hardware. One class runs socat as a child
 * process and exposes two linked terminal paths; the other serves register and coil tables on such
 * a path from its own thread. Neither constructor reports failure by itself, so callers check ok()
 * before using the object, and the terminals must exist before the slave connects to one.
 */
#pragma once
// Independent Modbus peers for the field-bus tests: socat joining two pseudo-terminals, and
// a libmodbus RTU slave serving from a thread of the test.

#include <modbus/modbus.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

extern char** environ;

// socat joining two pseudo-terminals, "DIR/a" and "DIR/b".
class SocatPair {
 public:
  explicit SocatPair(const std::string& dir) : m_A(dir + "/a"), m_B(dir + "/b") {
    std::string left = "pty,raw,echo=0,link=" + m_A;
    std::string right = "pty,raw,echo=0,link=" + m_B;
    const char* argv[] = {"socat", left.c_str(), right.c_str(), nullptr};
    if (posix_spawnp(&m_Pid, "socat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) m_Pid = -1;
    struct stat st;
    // socat makes the links some time after the spawn returns; this waits up to 200 times 10 ms,
    // about 2 s, for both.
    for (int i = 0; i < 200 && (lstat(m_A.c_str(), &st) != 0 || lstat(m_B.c_str(), &st) != 0); ++i) usleep(10000);
  }
  ~SocatPair() {
    if (m_Pid > 0) {
      kill(m_Pid, SIGTERM);
      waitpid(m_Pid, nullptr, 0);
    }
  }
  bool ok() const {
    struct stat st;
    return m_Pid > 0 && lstat(m_A.c_str(), &st) == 0 && lstat(m_B.c_str(), &st) == 0;
  }
  const std::string m_A, m_B;

 private:
  pid_t m_Pid = -1;
};

// A libmodbus RTU slave (address 1) in a thread of the test on one end of the pair.
class LibmodbusSlave {
 public:
  LibmodbusSlave(const std::string& path, int baud) {
    m_Ctx = modbus_new_rtu(path.c_str(), baud, 'N', 8, 1);
    m_Map = modbus_mapping_new(16, 16, 32, 16);
    // Returning here leaves the thread unstarted, which is what ok() reports; the destructor still
    // frees whatever was created.
    if (!m_Ctx || !m_Map || modbus_set_slave(m_Ctx, 1) != 0 || modbus_connect(m_Ctx) != 0) return;
    if (getenv("KIVO_MODBUS_DEBUG")) modbus_set_debug(m_Ctx, TRUE);
    // Known start values, set before the thread serves them: register 5 holds 0x1005, and coils 0,
    // 3, 6, 9, 12 and 15 are on.
    for (int i = 0; i < 32; ++i) m_Map->tab_registers[i] = static_cast<uint16_t>(0x1000 + i);
    for (int i = 0; i < 16; ++i) m_Map->tab_bits[i] = (i % 3) == 0;
    m_Thread = std::thread([this] { Serve(); });
  }
  ~LibmodbusSlave() {
    m_Stop = true;
    // The thread uses m_Ctx and m_Map, so it must end before they are freed.
    if (m_Thread.joinable()) m_Thread.join();
    if (m_Ctx) {
      modbus_close(m_Ctx);
      modbus_free(m_Ctx);
    }
    if (m_Map) modbus_mapping_free(m_Map);
  }
  bool ok() const { return m_Thread.joinable(); }
  uint16_t Register(int i) const { return m_Map->tab_registers[i]; }
  void SetRegister(int i, uint16_t v) { m_Map->tab_registers[i] = v; }
  uint8_t Coil(int i) const { return m_Map->tab_bits[i]; }
  void SetInputRegister(int i, uint16_t v) { m_Map->tab_input_registers[i] = v; }
  void SetInputBit(int i, uint8_t v) { m_Map->tab_input_bits[i] = v; }

 private:
  void Serve() {
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!m_Stop) {
      pollfd p{modbus_get_socket(m_Ctx), POLLIN, 0};
      // The 20 ms timeout lets an idle loop notice m_Stop soon.
      if (poll(&p, 1, 20) <= 0) continue;
      int n = modbus_receive(m_Ctx, query);
      // A request for another slave address gives 0 and an error gives -1; neither is answered.
      if (n > 0) modbus_reply(m_Ctx, query, n, m_Map);
    }
  }
  modbus_t* m_Ctx = nullptr;
  modbus_mapping_t* m_Map = nullptr;
  std::atomic<bool> m_Stop{false};
  std::thread m_Thread;
};
