// Receive-side throughput of the dIde stack: link frames (CRC checks, resynchronising
// receive machine) plus the network header decode, fed in 512-byte reads as the port
// would deliver them. Prints MB/s, messages/s, the ratio to a 115,200-baud line, and the
// heap allocations made per frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dide/link.hpp"
#include "dide/network.hpp"

// ---- Allocation counter --------------------------------------------------------------
// Counts malloc/calloc/realloc by forwarding to glibc's own allocator. Not under the
// sanitizers, which bring their own allocator.
#if defined(__SANITIZE_ADDRESS__)
#define KIVO_COUNT_ALLOCS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVO_COUNT_ALLOCS 0
#endif
#endif
#ifndef KIVO_COUNT_ALLOCS
// Reached with the macro unset when neither test above saw the address sanitizer: gcc announces it
// by a macro, clang through __has_feature.
#define KIVO_COUNT_ALLOCS 1
#endif

// Atomic because allocations can come from more than one thread; relaxed order is enough for a
// plain tally. Its initial value is a constant, so it is valid even for allocations made before
// main.
static std::atomic<uint64_t> g_Allocations{0};

#if KIVO_COUNT_ALLOCS
extern "C" {
// glibc's own entry points. Calling them keeps the replacements below from calling themselves, and
// since the memory still comes from glibc's heap, free needs no replacement. The usual operator
// new goes through malloc, so containers such as std::vector are counted too.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t n) {
  g_Allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  g_Allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
// One call counts as one allocation, even when the block grows in place.
void* realloc(void* p, size_t n) {
  g_Allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}
#endif

namespace {

constexpr double kLineBytesPerSecond = 11520.0;  // 115,200 baud, 10 bits per byte

struct Counter {
  uint64_t m_Messages = 0;
  uint64_t m_BodyBytes = 0;
};

// The top of the receive chain: the network layer hands each decoded message here. The body's
// length is noted but its bytes are not read, so the figures cover framing and header decode and
// not the use of the content.
int CountReceived(void* c, ComMessage* m, uint64_t) {
  auto* k = static_cast<Counter*>(c);
  k->m_Messages++;
  k->m_BodyBytes += m->body.m_BytesLeft;
  return 1;
}

// A source for the network layer that hands out one typical service message.
struct Source {
  size_t m_Body;
};

// Fills in the header fields and a body of m_Body bytes. The body is a run of '{' and not valid
// JSON, which does not matter here because nothing in this benchmark parses it.
int SourceNext(void* c, ComMessage* m, uint64_t) {
  auto* s = static_cast<Source*>(c);
  m->type = ComMessage_Type_Request;
  m->content = ComMessage_Content_JSON;
  ComValue_SetUInt16(&m->id, 4711);
  ComValue_SetUInt64(&m->sequence, 123456789);
  uint8_t uuid[16];
  // Gives 0x00, 0x11, 0x22 up to 0xff: 15 * 17 is 255, the largest value a byte holds.
  for (int i = 0; i < 16; ++i) uuid[i] = static_cast<uint8_t>(i * 17);
  ComValue_SetUUID(&m->network, uuid);
  ComValue_SetUUID(&m->src, uuid);
  ComValue_SetUUID(&m->dst, uuid);
  ComValue_SetString(&m->function, "WLOG", 0);
  ComValue_SetString(&m->channel, "HNDL", 0);
  ComValue_SetString(&m->method, "GetFileData", 0);
  std::vector<uint8_t> body(s->m_Body, '{');
  Buffer_AddBuffer(&m->body, body.data(), static_cast<uint32_t>(body.size()));
  return 1;
}

// Builds a stream of `frames` complete data frames (header + body) using the real sender.
std::vector<uint8_t> BuildStream(size_t bodySize, size_t frames, size_t* frameSize) {
  // One message is pulled through a real network layer into a real link frame, and the finished
  // frame is then copied `frames` times. The repeats are identical, down to id and sequence. On
  // failure the stream is empty and *frameSize is left as it was.
  dIdeNetwork net{};
  std::memset(&net, 0, sizeof(net));
  net.m_RequestState = 0;
  Source src{bodySize};
  ComMessage_FuncOut_Bind(&net.m_FuncOut, &src, SourceNext, nullptr);
  dIdeLink_TxFrame tx{};
  ComMessage m{};
  // The message body is laid directly over the frame's body area, so what the network layer writes
  // is already in place to be sent. The limit is FrameMaxBody, which header and body have to
  // share.
  Buffer_Attach(&m.body, dIdeLink_FrameBody(&tx), dIdeWire::FrameMaxBody, 0);
  if (dIdeNetwork_NextMessage(&net, &m, 0) != 1) return {};
  // The length is set before the frame is prepared, and m_BytesToSend is read after that.
  tx.m_Length = static_cast<uint16_t>(m.body.m_DataSize);
  dIdeLink_PrepareBuffer(&tx, dIdeWire::FrameData);
  *frameSize = tx.m_BytesToSend;
  std::vector<uint8_t> stream;
  stream.reserve(frames * tx.m_BytesToSend);
  for (size_t i = 0; i < frames; ++i) stream.insert(stream.end(), tx.m_Frame, tx.m_Frame + tx.m_BytesToSend);
  return stream;
}

void BM_ReceiveFramesAndHeaders(benchmark::State& state) {
  const size_t bodySize = static_cast<size_t>(state.range(0));
  const size_t frames = std::getenv("KIVO_BENCH_SMOKE") ? 64 : 4096;
  size_t frameSize = 0;
  std::vector<uint8_t> stream = BuildStream(bodySize, frames, &frameSize);
  if (stream.empty()) {
    state.SkipWithError("could not build the stream");
    return;
  }

  // No port functions are given, because the benchmark pushes bytes into the receive machine
  // itself. The two bindings below complete the path: link to network, network to counter.
  dIdeLink link{};
  dIdeLink_Internal_Initialize(&link, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  dIdeNetwork net{};
  std::memset(&net, 0, sizeof(net));
  Counter counter;
  dIdeNetwork_BindBelow(&net, &link.m_FuncOut);
  ComMessage_FuncOut_Bind(&net.m_FuncOut, &counter, nullptr, CountReceived);

  // Read after the stream and the bindings exist, so their allocations are left out of the
  // per-frame figure.
  uint64_t allocsBefore = g_Allocations.load();
  for (auto _ : state) {
    // Reads do not follow frame boundaries, so a frame may start in one call and end in a later
    // one, and the link has to keep the partial frame in between. The stream ends on a whole
    // frame, so the next iteration starts at a frame boundary again.
    for (size_t off = 0; off < stream.size(); off += dIdeWire::ReadChunk) {
      size_t n = std::min<size_t>(dIdeWire::ReadChunk, stream.size() - off);
      dIdeLink_Internal_Receive(&link, stream.data() + off, static_cast<uint32_t>(n), 1);
    }
    benchmark::ClobberMemory();
  }
  uint64_t allocs = g_Allocations.load() - allocsBefore;

  const double totalBytes = static_cast<double>(stream.size()) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(totalBytes));
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(counter.m_Messages), benchmark::Counter::kIsRate);
  state.counters["frame_bytes"] = static_cast<double>(frameSize);
  // Dropped frames would make the throughput look better than it is, so the count must match
  // exactly: 4096 frames over 10 iterations must give 40,960 messages. This also keeps the
  // division below from having a zero divisor.
  if (counter.m_Messages != frames * static_cast<size_t>(state.iterations())) {
    state.SkipWithError("not every frame was delivered");
    return;
  }
  if (KIVO_COUNT_ALLOCS) {
    state.counters["allocs/frame"] = static_cast<double>(allocs) / static_cast<double>(counter.m_Messages);
  }
}
BENCHMARK(BM_ReceiveFramesAndHeaders)->Arg(0)->Arg(64)->Arg(200)->Arg(380);

// The figures asked for, measured once outside the benchmark loop so they are printed in
// plain text whatever the reporter.
void PrintSummary() {
  const bool smoke = std::getenv("KIVO_BENCH_SMOKE") != nullptr;
  // The counter must see an allocation it knows of, or its zeros mean nothing.
  uint64_t before = g_Allocations.load();
  // The volatile pointer stops the compiler from removing the malloc and free pair, which would
  // leave the counter unchanged and the check without meaning.
  void* volatile probe = std::malloc(64);
  std::free(probe);
  const bool counting = KIVO_COUNT_ALLOCS && g_Allocations.load() > before;
  for (size_t body : {size_t{0}, size_t{200}, size_t{380}}) {
    size_t frameSize = 0;
    // A full run feeds 20,000 frames for 20 rounds, 400,000 frames per body size; a smoke run
    // feeds 256 frames once.
    std::vector<uint8_t> stream = BuildStream(body, smoke ? 256 : 20000, &frameSize);
    dIdeLink link{};
    dIdeLink_Internal_Initialize(&link, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    dIdeNetwork net{};
    std::memset(&net, 0, sizeof(net));
    Counter counter;
    dIdeNetwork_BindBelow(&net, &link.m_FuncOut);
    ComMessage_FuncOut_Bind(&net.m_FuncOut, &counter, nullptr, CountReceived);
    const int rounds = smoke ? 1 : 20;
    uint64_t allocsBefore = g_Allocations.load();
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
      for (size_t off = 0; off < stream.size(); off += dIdeWire::ReadChunk) {
        size_t n = std::min<size_t>(dIdeWire::ReadChunk, stream.size() - off);
        dIdeLink_Internal_Receive(&link, stream.data() + off, static_cast<uint32_t>(n), 1);
      }
    }
    auto t1 = std::chrono::steady_clock::now();
    uint64_t allocs = g_Allocations.load() - allocsBefore;
    double secs = std::chrono::duration<double>(t1 - t0).count();
    double bytes = static_cast<double>(stream.size()) * rounds;
    // In units of 1,000,000 bytes. Measured against the 11,520 bytes per second of the serial
    // line, 11.52 MB/s would print as 1000x.
    double mbps = bytes / secs / 1e6;
    double msgs = static_cast<double>(counter.m_Messages) / secs;
    std::printf("dIde receive, %3zu-byte body (%zu-byte frame): %.1f MB/s, %.0f messages/s, %.0fx a 115200-baud line "
                "(11.5 KB/s), ",
                body, frameSize, mbps, msgs, bytes / secs / kLineBytesPerSecond);
    if (counting) {
      std::printf("%.3f allocations per frame\n", static_cast<double>(allocs) / static_cast<double>(counter.m_Messages));
    } else {
      std::printf("allocations not counted in this build\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Printed after the benchmarks, whatever filter was given on the command line.
  PrintSummary();
  return 0;
}
