#pragma once
// Test helpers for the dIde link and network layers: real byte streams (pseudo-terminal
// pairs, loopback TCP), an upper layer that records what it is handed, a port wrapper
// that counts and shapes port calls, and an independent frame decoder for what appears on
// the wire.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "dide/link.hpp"
#include "foundation/serialport.hpp"

namespace dide_test {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string& hex);  // "aa 00 00" or "aa0000"
std::string ToHex(const Bytes& bytes);  // "aa 00 00"

// CRC-16/X-25 computed bit by bit: an implementation independent of the link's table.
uint16_t ReferenceCrc(const uint8_t* data, size_t n);
// A complete frame built with ReferenceCrc.
Bytes ReferenceFrame(uint8_t type, const Bytes& body);

// A frame as seen on the wire.
struct WireFrame {
  uint8_t m_Type;
  Bytes m_Body;
  uint64_t m_Time;  // the `now` at which the observer saw it
};

// Decodes frames from a byte stream with ReferenceCrc (whole frames only; bytes that do
// not start a valid frame are counted as junk).
struct WireObserver {
  Bytes m_Pending;
  std::vector<WireFrame> m_Frames;
  size_t m_Junk = 0;
  void Feed(const uint8_t* data, size_t n, uint64_t now);
  size_t Count(uint8_t type) const;
};

// Upper layer stub: `next` hands out queued bodies, `received` records bodies.
struct Recorder {
  std::deque<Bytes> m_Outgoing;
  std::vector<Bytes> m_Received;
  std::vector<uint64_t> m_ReceivedAt;
  int m_NextCalls = 0;
  int m_ReceivedResult = 1;
  void Bind(dIdeLink* link);
};
int Recorder_Next(void* context, ComMessage* message, uint64_t now);
int Recorder_Received(void* context, ComMessage* message, uint64_t now);

// Port wrapper: forwards to the real port functions, counts calls and can limit or block
// writes. Installed between a link and its port.
struct PortTap {
  void* m_Context = nullptr;
  dIdeLink_ConnectFunction m_Connect = nullptr;
  dIdeLink_ReadFunction m_Read = nullptr;
  dIdeLink_WriteFunction m_Write = nullptr;
  dIdeLink_DisconnectFunction m_Disconnect = nullptr;
  int m_Connects = 0;
  int m_Disconnects = 0;
  int m_WriteLimit = 0;       // > 0: at most this many bytes per write call
  int m_Budget = -1;          // >= 0: bytes the port still takes; 0 blocks writes
  std::vector<Bytes> m_Writes;  // what each successful write passed on
  // Takes over the link's port functions (after dIdeLink_Initialize).
  void Install(dIdeLink* link);
};

// A raw, non-blocking file descriptor as a link port (the master side of a pty).
struct FdPort {
  int m_Fd = -1;
};
int FdPort_Read(void* context, uint8_t* buffer, int capacity);
int FdPort_Write(void* context, const uint8_t* data, int length);
// Reads whatever is waiting (non-blocking) into out; bytes read.
size_t FdPort_Drain(FdPort* port, Bytes* out);
// Writes all bytes (retrying briefly); true on success.
bool FdPort_WriteAll(FdPort* port, const Bytes& bytes);

// A pseudo-terminal pair: the slave is opened by path as a SerialPort (the real serial
// code), the master is a raw FdPort. The test keeps its own slave descriptor open so the
// master never sees a hang-up while the SerialPort closes and reopens.
struct PtyLine {
  int m_Master = -1;
  int m_SlaveKeep = -1;
  std::string m_SlavePath;
  SerialPort m_Serial{};
  FdPort m_MasterPort;
  bool Open();  // false when no pty can be had
  ~PtyLine();
};

// A loopback TCP listener on 127.0.0.1 with an ephemeral port.
struct TcpListener {
  int m_Fd = -1;
  uint16_t m_Port = 0;
  bool Open();
  // A connected socket (non-blocking), or -1 when none is waiting within waitMs.
  int Accept(int waitMs);
  ~TcpListener();
};

// Lets queued bytes cross the kernel (pty and loopback deliver within microseconds, but
// not synchronously).
void SettleIo();

}  // namespace dide_test
