/*
 * Runs a serial line in raw, non-blocking mode: opening, reading, writing, flushing and closing,
 * either directly or through the g_SerialPortOperations table. A port goes through
 * SerialPort_Initialize, then Serial_Open, the transfers and Serial_Close, and ends with
 * SerialPort_Dispose; it may be opened again in between. m_Open and m_Descriptor change together,
 * and a read that finds the far end gone closes the port itself, after which transfers return -1
 * until the next Serial_Open. Nothing here locks, so threads sharing a port must take turns.
 */
#include "foundation/serialport.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/log.hpp"

namespace {

struct SpeedEntry {
  int32_t m_Baud;
  speed_t m_Speed;
};

// Every rate the line discipline offers. A rate outside the table fails the open rather
// than silently running the line at another speed (frame timings depend on it).
constexpr SpeedEntry kSpeeds[] = {
    {50, B50},         {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},       {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},     {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},   {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Upper bound for draining input that keeps arriving, so a chattering peer cannot hold
// the thread.
constexpr int kMaxDrainBytes = 64 * 1024;

// Needs a non-blocking descriptor, because the loop ends when read has nothing to give; on a
// blocking one it would wait for the peer. The cap allows 8192 full reads of 8 bytes.
void DrainInput(int fd) {
  uint8_t scrap[8];
  int drained = 0;
  while (drained < kMaxDrainBytes) {
    ssize_t n = read(fd, scrap, sizeof scrap);
    if (n <= 0) break;
    drained += static_cast<int>(n);
  }
}

// The descriptor is reset to -1 because the system may hand the same number to another file, which
// a second close would then hit.
void MarkClosed(SerialPort* port) {
  if (port->m_Descriptor >= 0) close(port->m_Descriptor);
  port->m_Descriptor = -1;
  port->m_Open = 0;
}

const char* PathOf(const SerialPort* port) { return port->m_Path.m_Str ? port->m_Path.m_Str : ""; }

}  // namespace

// Only exact rates match, so 9601 gives 0. That value is free to mean "unsupported" because B0,
// the hang-up speed, is not in the table.
unsigned int Serial_SpeedFor(int32_t baudRate) {
  for (const SpeedEntry& e : kSpeeds)
    if (e.m_Baud == baudRate) return e.m_Speed;
  return 0;
}

int SerialPort_Initialize(SerialPort* port, const char* path, int32_t baudRate, char parity, uint8_t dataBits,
                          uint8_t stopBits) {
  if (!port) return -1;
  memset(port, 0, sizeof *port);
  // The memset leaves 0, which is a valid descriptor (standard input), so -1 has to be stored
  // before anything can fail.
  port->m_Descriptor = -1;
  if (wString_Initialize(&port->m_Path, 32) != 0) return -1;
  // A null path is kept as the empty text, which makes a later open fail in the ordinary way. On
  // failure here the string is released again, so the caller has nothing to dispose of.
  if (wString_Set(&port->m_Path, path ? path : "") != 0) {
    wString_Dispose(&port->m_Path);
    return -1;
  }
  port->m_BaudRate = baudRate;
  port->m_Parity = parity;
  port->m_DataBits = dataBits;
  port->m_StopBits = stopBits;
  return 0;
}

void SerialPort_Dispose(SerialPort* port) {
  if (!port) return;
  Serial_Close(port);
  wString_Dispose(&port->m_Path);
}

int Serial_Open(SerialPort* port) {
  if (!port) return -1;
  // Opening an open port closes the old descriptor first; otherwise it would leak.
  if (port->m_Open) MarkClosed(port);
  port->m_Descriptor = -1;
  port->m_Open = 0;

  // O_NOCTTY: a controller without a terminal must not adopt the line as its controlling
  // terminal (a hang-up would then signal the process).
  int fd = open(PathOf(port), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    Log_Printf("Opening of the serialport \"%s\" failed!", PathOf(port));
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);

  termios tio{};
  // This also turns away a path that opens but is not a terminal, such as a regular file.
  if (tcgetattr(fd, &tio) != 0) {
    close(fd);
    return -2;
  }
  speed_t speed = Serial_SpeedFor(port->m_BaudRate);
  if (speed == 0) {
    wrintf("Serial_Open(%s): unsupported baud rate %i", PathOf(port), static_cast<int>(port->m_BaudRate));
    close(fd);
    return -3;
  }
  if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) {
    close(fd);
    return -3;
  }

  // Stops the driver from changing input bytes: without this 0x0D could arrive as 0x0A, and 0x11
  // and 0x13 could be swallowed as flow control.
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                        IXOFF | IXANY);
  // No output translation, and no echo, line buffering or signal characters.
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  // Eight data bits, no parity and one stop bit. CREAD enables the receiver, and CLOCAL ignores
  // the modem control lines, so a missing carrier does not matter.
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  // With VMIN at 1 an idle line makes a non-blocking read fail with EAGAIN on Linux. Serial_Read
  // depends on that, since it takes a result of 0 for a hang-up.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 1;
  if (tcsetattr(fd, TCSAFLUSH, &tio) != 0) {
    close(fd);
    return -3;
  }

  // The port is marked open only once the line is fully configured; each earlier return has closed
  // fd and leaves the port closed.
  port->m_Descriptor = fd;
  port->m_Open = 1;
  tcflush(fd, TCIOFLUSH);
  DrainInput(fd);
  return 0;
}

int Serial_Read(SerialPort* port, uint8_t* buffer, int32_t size) {
  if (!port || !port->m_Open || port->m_Descriptor < 0) return -1;
  if (size <= 0) return 0;
  if (!buffer) return -1;
  ssize_t n = read(port->m_Descriptor, buffer, static_cast<size_t>(size));
  if (n > 0) return static_cast<int>(n);
  // 0 means nothing has arrived yet and the caller may try again, while -1 is a failure.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  if (n == 0 || errno == EIO) {
    // The far end is gone (adapter unplugged, pty closed): reading again would only spin.
    MarkClosed(port);
  }
  return -1;
}

// Writes with SIGPIPE blocked in this thread, so a far end that is gone shows up as -1 with EPIPE
// instead of a signal that ends the process by default.
int Serial_safe_write(int descriptor, const void* data, int32_t length) {
  sigset_t pipeOnly;
  sigset_t oldMask;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &pipeOnly, &oldMask) != 0) return -1;

  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) {
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    return -1;
  }
  // A SIGPIPE that was pending before the write is not ours to consume. Pending standard signals
  // do not add up, so afterwards the two could not be told apart.
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;

  ssize_t n = write(descriptor, data, length > 0 ? static_cast<size_t>(length) : 0);
  // Saved because the signal calls below can overwrite errno, which the caller needs to see as
  // write left it.
  int writeErrno = errno;
  if (n < 0 && writeErrno == EPIPE && !wasPending) {
    // Take the SIGPIPE this write raised off the queue before the mask is restored.
    const timespec zero{0, 0};
    int rc;
    // The zero timeout keeps this from waiting when no signal is there; only an interrupted call
    // is repeated.
    do {
      rc = sigtimedwait(&pipeOnly, nullptr, &zero);
    } while (rc < 0 && errno == EINTR);
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  errno = writeErrno;
  return static_cast<int>(n);
}

int Serial_Write(SerialPort* port, const uint8_t* data, int32_t length) {
  if (!port || !port->m_Open) return -1;
  if (port->m_Descriptor < 0) return 0;
  // One write may take fewer bytes than length, or fail with EAGAIN when the output queue is full.
  // Sending the rest is up to the caller.
  return Serial_safe_write(port->m_Descriptor, data, length);
}

int Serial_FlushRX(SerialPort* port) {
  if (!port || !port->m_Open) return -1;
  if (port->m_Descriptor >= 0) {
    tcflush(port->m_Descriptor, TCIOFLUSH);
    DrainInput(port->m_Descriptor);
  }
  return 0;
}

int Serial_FlushTX(SerialPort* port) {
  if (!port || !port->m_Open) return -1;
  if (port->m_Descriptor >= 0) tcflush(port->m_Descriptor, TCIOFLUSH);
  return 0;
}

// Returns 1 in every case; a null or already closed port is left alone, so closing twice does no
// harm.
int Serial_Close(SerialPort* port) {
  if (port && port->m_Open) MarkClosed(port);
  return 1;
}

int Serial_GetBaudRate(SerialPort* port) { return port ? port->m_BaudRate : 0; }

namespace {
// These adapters turn the table's untyped context back into a SerialPort, so the pointer passed
// must be one.
int OpOpen(void* c) { return Serial_Open(static_cast<SerialPort*>(c)); }
int OpRead(void* c, uint8_t* b, int32_t n) { return Serial_Read(static_cast<SerialPort*>(c), b, n); }
int OpWrite(void* c, const uint8_t* d, int32_t n) { return Serial_Write(static_cast<SerialPort*>(c), d, n); }
int OpClose(void* c) { return Serial_Close(static_cast<SerialPort*>(c)); }
int OpFlushRX(void* c) { return Serial_FlushRX(static_cast<SerialPort*>(c)); }
int OpFlushTX(void* c) { return Serial_FlushTX(static_cast<SerialPort*>(c)); }
int OpGetBaudRate(void* c) { return Serial_GetBaudRate(static_cast<SerialPort*>(c)); }
}  // namespace

// The entries are matched by position and must follow the member order of SerialPortOperations.
const SerialPortOperations g_SerialPortOperations = {OpOpen, OpRead, OpWrite, OpClose, OpFlushRX, OpFlushTX,
                                                     OpGetBaudRate};

// Creates a pseudo-terminal pair, writes the slave's path to name and returns the master
// descriptor, which the caller has to close. Serial_Open can then open that path like a real line.
// A name buffer that is too small gets a cut path.
int SerialPort_OpenPseudoTerminal(char* name, size_t size) {
  int master = -1, slave = -1;
  char path[256] = {};
  if (openpty(&master, &slave, path, nullptr, nullptr) != 0) return -1;
  termios t{};
  tcgetattr(slave, &t);
  // Raw mode on the slave keeps the terminal layer from echoing or translating the bytes.
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  std::snprintf(name, size, "%s", path);
  return master;
}
