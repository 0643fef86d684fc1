// Segmented transfer between two transports on real network layers (frames carried in
// process, no line delay): throughput in stack time for 50 KB and 1 MB bodies next to the
// bound that the 100-ms step pacing sets, the processor time a transfer costs, and the
// heap held with the transport queue full and every segment receiver slot taken.
#include <benchmark/benchmark.h>
#include <malloc.h>
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVO_ASAN_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KIVO_ASAN_HEAP 1
#endif
#ifdef KIVO_ASAN_HEAP
// Declared by hand; the symbol comes from the sanitizer runtime, so it may be referenced only when
// one of the checks above has found the address sanitizer.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dide/bus.hpp"
#include "dide/device.hpp"
#include "dide/network.hpp"
#include "dide/segment.hpp"
#include "dide/transport.hpp"

namespace {

// One end of the link. The bound callbacks keep a plain pointer to the Side or to its network as
// their context, so a Side must stay at the same address from Stack::Init until its parts are
// disposed.
struct Side {
  dIdeTransport m_Transport{};
  dIdeNetwork m_Network{};
  dIdeDevice* m_Device = nullptr;
  size_t m_Delivered = 0;
  size_t m_DeliveredBytes = 0;
  size_t m_Corrupt = 0;  // delivered bytes that are not what was sent
};

// These adapters turn the untyped callback context back into the object behind it. The network
// asks SideNext for the next message to send and hands what it received to SideReceived; both
// reach the transport of the same Side.
int SideNext(void* c, ComMessage* m, uint64_t now) {
  return dIdeTransport_NextMessage(&static_cast<Side*>(c)->m_Transport, m, now);
}
int SideReceived(void* c, ComMessage* m, uint64_t now) {
  return dIdeTransport_MessageReceived(&static_cast<Side*>(c)->m_Transport, m, now);
}
// The context here is the dIdeNetwork itself, not the Side: Init binds this function with
// &s.m_Network. Binding it with a Side would pass the wrong type without a compile error.
int SideMaxSize(void* c, ComMessage* m) { return dIdeNetwork_GetMaxSize(c, m); }
// Counts what reached the device. The comparison with 0x5A matches the fill byte in Transfer, so
// m_Corrupt has a meaning only for messages sent by Transfer; change both places together.
int DeviceReceived(void* c, ComMessage* m, uint64_t) {
  auto* s = static_cast<Side*>(c);
  s->m_Delivered++;
  s->m_DeliveredBytes += m->body.m_BytesLeft;
  for (uint32_t i = 0; i < m->body.m_BytesLeft; ++i)
    if (m->body.m_ReadPtr[i] != 0x5A) s->m_Corrupt++;
  return 1;
}

ComValue Value32(uint32_t x) {
  ComValue v{};
  ComValue_SetUInt32(&v, x);
  return v;
}

// Two complete stacks and the clock they share. The clock is a plain number that starts at 10000
// and moves only in Step, so stack time does not depend on how fast the machine runs.
struct Stack {
  Side a, b;
  uint64_t now = 10000;
  ComValue network{};

  Stack() {
    uint8_t u[16];
    std::memset(u, 0x42, sizeof u);
    // The network id has to be set before the two Init calls, because each of them creates its
    // device with a pointer to it.
    ComValue_SetUUID(&network, u);
    Init(a, 0xA);
    Init(b, 0xB);
  }
  ~Stack() {
    for (Side* s : {&a, &b}) {
      dIdeTransport_Dispose(&s->m_Transport);
      dIdeNetwork_Dispose(&s->m_Network);
    }
  }
  // Wires one end in both directions: the network pulls from and delivers to the transport, and
  // the transport asks the network for size limits. The device is created after that, and its own
  // receive callback is bound last, once m_Device points to it.
  void Init(Side& s, uint32_t id) {
    dIdeTransport_Initialize(&s.m_Transport);
    dIdeNetwork_Initialize(&s.m_Network);
    s.m_Network.m_RequestState = 0;
    ComMessage_FuncOut_Bind(&s.m_Network.m_FuncOut, &s, SideNext, SideReceived);
    ComMessage_FuncIn_Bind(&s.m_Transport.m_FuncIn, &s.m_Network, SideMaxSize);
    ComValue v = Value32(id);
    dIdeTransport_CreateDevice(&s.m_Transport, &network, &v, &s.m_Device);
    ComMessage_FuncOut_Bind(&s.m_Device->m_FuncOut, &s, nullptr, DeviceReceived);
    dIdeTransport_SetNow(&s.m_Transport, now);
  }
  // Moves the frames that one network has ready into the other, up to 64 in a call. The first
  // result other than 1 ends the loop; frames beyond 64 wait for the next Step.
  void Carry(Side& from, Side& to) {
    for (int i = 0; i < 64; ++i) {
      ComMessage frame{};
      ComMessage_Initialize(&frame, ComMessage_Type_NONE, 500);
      int r = dIdeNetwork_NextMessage(&from.m_Network, &frame, now);
      if (r == 1) {
        ComMessage rx{};
        ComMessage_Initialize(&rx, ComMessage_Type_NONE, 0);
        // The receiving message gets the buffer of the sent frame with both its capacity and its
        // data size. rx is disposed before frame, so the storage still exists while the other
        // network works on it.
        Buffer_Attach(&rx.body, frame.body.m_Buffer, frame.body.m_BufferSize, frame.body.m_DataSize);
        rx.state = ComMessage_State_RECEIVED;
        dIdeNetwork_MessageReceived(&to.m_Network, &rx, now);
        ComMessage_Dispose(&rx);
      }
      ComMessage_Dispose(&frame);
      if (r != 1) break;
    }
  }
  // Both transports work at the new time before frames move. Since a is carried before b, an
  // answer that b has ready after taking a's frames can go back at the same clock value, while a's
  // reaction to it waits for the next step.
  void Step(uint64_t ms) {
    now += ms;
    dIdeTransport_Work(&a.m_Transport, now);
    dIdeTransport_Work(&b.m_Transport, now);
    Carry(a, b);
    Carry(b, a);
  }
  // Sends `size` bytes from a to b and steps until they arrived; the stack time taken.
  uint64_t Transfer(size_t size, uint64_t stepMs) {
    ComMessage* m = nullptr;
    // Zero doubles as the failure value. PrintSummary then shows 0 KB/s and NOT delivered, because
    // no bytes arrived.
    if (dIdeTransport_CreateMessage(&a.m_Transport, ComMessage_Type_Ack, static_cast<int32_t>(size), &m) != 0)
      return 0;
    m->dst = b.m_Device->id;
    m->network = network;
    std::vector<uint8_t> body(size, 0x5A);
    Buffer_AddBuffer(&m->body, body.data(), static_cast<uint32_t>(size));
    dIdeTransport_SetNow(&a.m_Transport, now);
    dIdeDevice_SendMessage(a.m_Device, m, 4000, 0);
    // Reading the counter after the send loses nothing: frames reach b only through Carry, which
    // runs inside Step.
    size_t before = b.m_Delivered;
    uint64_t start = now;
    // Gives up after one hour of stack time, which is 3,600,000 steps of 1 ms, so a stalled
    // transfer still ends. The return value does not tell this case apart; the caller has to look
    // at the delivered bytes.
    uint64_t limit = now + 3600ull * 1000ull;
    while (b.m_Delivered == before && now < limit) Step(stepMs);
    return now - start;
  }
};

// Bytes one transfer step carries for this pair's addressing: the lower limit for a step
// message minus its leading 1.
int ChunkBytes(Stack& s) {
  ComMessage step{};
  ComMessage_Initialize(&step, ComMessage_Type_SegmentRequest, 0);
  step.src = s.a.m_Device->id;
  step.dst = s.b.m_Device->id;
  step.network = s.network;
  ComValue_SetUInt16(&step.id, 1);
  ComValue_SetUInt16(&step.segment.id, 1);
  step.segment.address = 1;
  int n = dIdeTransport_GetMaxSize(&s.a.m_Transport, &step) - 1;
  ComMessage_Dispose(&step);
  return n;
}

// Measures processor work, not pacing: the stack time is thrown away and the reported bytes per
// second relate to time spent computing. Building and disposing the Stack happens inside the loop
// and is part of the figure.
void BM_SegmentedTransfer(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    Stack s;
    benchmark::DoNotOptimize(s.Transfer(size, 5));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_SegmentedTransfer)->Arg(50 * 1024)->Unit(benchmark::kMillisecond);

// Bytes allocated on the heap now (the sanitizer's own allocator when it is in use).
size_t HeapInUse() {
#ifdef KIVO_ASAN_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  // glibc counts blocks served by mmap apart from those in its arenas, so both fields are needed
  // to see large allocations too.
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

void PrintSummary() {
  const bool smoke = std::getenv("KIVO_BENCH_SMOKE") != nullptr;
  {
    Stack probe;
    const int chunk = ChunkBytes(probe);
    // One chunk per step delay, converted to KB/s. With a chunk of 480 bytes and a delay of 100 ms
    // this gives 480 / 0.1 / 1024 = 4.69 KB/s.
    const double boundKBs = chunk / (static_cast<double>(dIdeSegment_StepDelay) / 1000.0) / 1024.0;
    for (size_t size : {size_t{50 * 1024}, size_t{1024 * 1024}}) {
      if (smoke && size > 50 * 1024) continue;
      Stack s;
      auto t0 = std::chrono::steady_clock::now();
      // Steps of 1 ms keep the rounding of the stack time small. Transfer does not sleep, so the
      // elapsed steady-clock time around it serves as the processor time.
      uint64_t stackMs = s.Transfer(size, 1);
      double cpu = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      bool ok = s.b.m_DeliveredBytes == size && s.b.m_Corrupt == 0;
      double kbs = stackMs > 0 ? (static_cast<double>(size) / 1024.0) / (static_cast<double>(stackMs) / 1000.0) : 0;
      std::printf("segmented %7zu bytes: %s in %.1f s of stack time = %.2f KB/s; pacing bound %.2f KB/s "
                  "(%d-byte chunks, one per %u ms); processor time %.3f s (%.1f MB/s)\n",
                  size, ok ? "delivered" : "NOT delivered", static_cast<double>(stackMs) / 1000.0, kbs, boundKBs, chunk,
                  static_cast<unsigned>(dIdeSegment_StepDelay), cpu, static_cast<double>(size) / cpu / 1e6);
    }
  }
  {
    // Every queue of one transport full: 256 queued messages with the largest one-piece
    // body, and all 16 receiver slots of a device holding a 10 MiB announcement with
    // one chunk each.
    size_t before = HeapInUse();
    // The Stack is allocated after the first reading, so its own size is part of the result. Step
    // is not called in this block, so no frame is carried out of the queue while it fills.
    Stack* s = new Stack;
    for (int i = 0; i < dIdeTransport_QueueLimit; ++i) {
      ComMessage* m = nullptr;
      if (dIdeTransport_CreateMessage(&s->a.m_Transport, ComMessage_Type_Request, 488, &m) != 0) break;
      m->dst = s->b.m_Device->id;
      std::vector<uint8_t> body(488, 1);
      Buffer_AddBuffer(&m->body, body.data(), 488);
      dIdeDevice_SendMessage(s->a.m_Device, m, 4000, 4);
    }
    // Each receiver gets two messages with the same segment id: first the announcement with size,
    // type and id, then one chunk at address 1. Message ids stay distinct, for example 106 and 107
    // for i = 3. They go straight into b's transport, without passing a network.
    for (uint16_t i = 0; i < dIdeSegment_MaxReceivers; ++i) {
      for (int stepKind = 0; stepKind < 2; ++stepKind) {
        ComMessage m{};
        ComMessage_Initialize(&m, ComMessage_Type_SegmentRequest, -1);
        m.src = Value32(0xC);
        m.dst = s->b.m_Device->id;
        m.network = s->network;
        ComValue_SetUInt16(&m.id, static_cast<uint16_t>(100 + 2 * i + stepKind));
        ComValue_SetUInt16(&m.segment.id, i);
        Buffer_AddUInt8(&m.body, 1);
        if (stepKind == 0) {
          m.segment.size = dIdeSegment_MaxSize;
          Buffer_AddUInt8(&m.body, ComMessage_Type_Request);
          ComValue pid = Value32(i);
          Buffer_AddComValue(&m.body, &pid);
          Buffer_AddUInt32(&m.body, 10000);
        } else {
          m.segment.address = 1;
          std::vector<uint8_t> chunk(450, 2);
          Buffer_AddBuffer(&m.body, chunk.data(), 450);
        }
        dIdeTransport_MessageReceived(&s->b.m_Transport, &m, s->now);
        ComMessage_Dispose(&m);
      }
    }
    // The temporary bodies and messages are already released here and the Stack is still alive, so
    // the difference is what the Stack holds.
    size_t full = HeapInUse();
    std::printf("memory with the transport queue full (%d messages) and %d receivers: %.2f MB (target under 4 MB)\n",
                s->a.m_Transport.m_Queue.m_Count, s->b.m_Device->m_SegmentReceivers.m_Count,
                static_cast<double>(full - before) / (1024.0 * 1024.0));
    delete s;
  }
  {
    // The message bus with its "Cloud" queue full: the link is down, so every message the
    // transport sends waits there, 512 of them with the largest body a frame can carry.
    size_t before = HeapInUse();
    wBus* bus = new wBus{};
    ComValue name{};
    ComValue_SetString(&name, "MainBus", 0);
    int rc = wBus_Initialize(bus, &name);
    wBusInterface* cloud = nullptr;
    // rc carries the first failure forward: the fill loop is then skipped, and cloud may stay
    // null, which the print below shows as 0 messages.
    if (rc == 0) rc = wBus_CreateInterface(bus, "Cloud", wBusInterface_Mode_Remote, &cloud);
    for (int i = 0; rc == 0 && i < 512; ++i) {
      ComMessage m{};
      ComMessage_Initialize(&m, ComMessage_Type_Request, -1);
      m.dst = Value32(0xB);
      std::vector<uint8_t> body(500, 3);
      // The bodies alone come to 512 * 500 = 256,000 bytes, or 0.24 MB, if all of them are kept;
      // what the figure shows above that is overhead.
      Buffer_AddBuffer(&m.body, body.data(), 500);
      wBus_MessageReceived(bus, bus->m_Interface, &m, 1);
      ComMessage_Dispose(&m);
    }
    size_t full = HeapInUse();
    std::printf("memory with the bus's \"Cloud\" queue full (%u messages of 500 bytes): %.2f MB\n",
                cloud ? cloud->m_QueueCount : 0u, static_cast<double>(full - before) / (1024.0 * 1024.0));
    if (rc == 0) wBus_Dispose(bus);
    // The interface goes before the bus object is deleted, since this call still takes the bus
    // pointer.
    if (cloud) wBus_DestroyInterface(bus, cloud);
    delete bus;
  }
}

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the summary follows the registered benchmarks. A
// benchmark filter does not affect the summary.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  return 0;
}
