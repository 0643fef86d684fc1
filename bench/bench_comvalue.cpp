// ComValue costs per type family: tagged encode (Buffer_AddComValue), tagged decode
// (Buffer_ReadComValue), and text parse (ComValue_Parse). Each iteration handles one
// value, so the time per iteration is the time per value; the "per_value" counter says
// the same in seconds with an SI prefix. The log is quiet while parsing, so the parser's two
// type lines cost a check each and are never formatted.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/buffer.hpp"
#include "foundation/comvalue.hpp"
#include "foundation/log_quiet.hpp"

namespace {

struct Family {
  const char* name;
  std::vector<std::string> texts;
};

// The list is a function-local static, built on the first call and kept until exit, so the
// reference returned here and the name pointers in it stay valid.
const std::vector<Family>& Families() {
  static const std::vector<Family> families = {
      {"integer", {"UI8(200)", "UI16(65000)", "UI32(4000000000)", "UI64(18446744073709551615)", "I8(-100)",
                   "I16(-30000)", "I32(-2000000000)", "I64(-9000000000000000000)"}},
      {"bool", {"BOOL(True)", "BOOL(False)"}},
      {"real", {"FLOAT(21.5)", "DOUBLE(-1234.5678)"}},
      {"string", {"STRING(Room 12 supply air)", "STRING(" + std::string(120, 's') + ")"}},
      {"identifier", {"UUID(50469327-b707-45bf-b54c-c5d8fd31c66c)", "E48ID(0a0b0c0d0e0f)", "MAC(00:11:22:33:44:55)"}},
      {"ip", {"IP(192.168.10.20)"}},
  };
  return families;
}

// Values of a family; BUFFER has no text form, so it is built directly.
std::vector<ComValue> Values(const Family& f) {
  std::vector<ComValue> out;
  for (const auto& t : f.texts) {
    ComValue v;
    int r = 0;
    {
      LogQuiet quiet;  // the parser prints its type lines
      r = ComValue_Parse(t.c_str(), &v);
    }
    if (r <= 0) {
      fprintf(stderr, "bench_comvalue: cannot parse %s\n", t.c_str());
      abort();
    }
    out.push_back(v);
  }
  return out;
}

std::vector<ComValue> BufferValues() {
  std::vector<ComValue> out(2);
  std::vector<uint8_t> bytes(129, 0x5a);
  ComValue_SetBuffer(&out[0], bytes.data(), 16);
  ComValue_SetBuffer(&out[1], bytes.data(), 129);
  return out;
}

// Called after the timing loop, when the iteration count is final. The rate is iterations per
// second and kInvert turns it round: 1,000,000 iterations in 0.045 s show as 45n.
void PerValue(benchmark::State& state) {
  // Seconds per value, shown with an SI prefix ("45n" is 45 ns).
  state.counters["per_value"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Encode(benchmark::State& state, std::vector<ComValue> values) {
  Buffer b;
  Buffer_Initialize(&b, 4096);
  size_t i = 0;
  for (auto _ : state) {
    // Emptying the buffer once fewer than 140 of its 4096 bytes are free, that is above 3956,
    // leaves room for the largest value used here, 129 bytes of data, plus its encoding overhead.
    // The occasional clear is part of the measured time.
    if (b.m_DataSize > 4096 - 140) Buffer_Clear(&b);
    benchmark::DoNotOptimize(Buffer_AddComValue(&b, &values[i]));
    // Wrapping by comparison takes the values in turn without a division inside the timed loop.
    // The list must not be empty.
    if (++i == values.size()) i = 0;
  }
  PerValue(state);
  Buffer_Dispose(&b);
}

void Decode(benchmark::State& state, std::vector<ComValue> values) {
  Buffer b;
  Buffer_Initialize(&b, -1);
  for (const auto& v : values) Buffer_AddComValue(&b, &v);
  ComValue out;
  for (auto _ : state) {
    // Once every encoded value has been read, the read position goes back to the start, so the
    // same bytes are decoded again without encoding anything inside the loop.
    if (b.m_BytesLeft == 0) Buffer_ResetRead(&b);
    benchmark::DoNotOptimize(Buffer_ReadComValue(&b, &out));
  }
  PerValue(state);
  Buffer_Dispose(&b);
}

void Parse(benchmark::State& state, std::vector<std::string> texts) {
  ComValue v;
  size_t i = 0;
  {
    LogQuiet quiet;
    for (auto _ : state) {
      benchmark::DoNotOptimize(ComValue_Parse(texts[i].c_str(), &v));
      if (++i == texts.size()) i = 0;
    }
  }
  PerValue(state);
}

void Format(benchmark::State& state, std::vector<ComValue> values) {
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ComValue_ToString(&values[i]));
    if (++i == values.size()) i = 0;
  }
  PerValue(state);
}

// Values are parsed once here and each registration keeps its own copy, so encode, decode and
// print never time the parser.
int Register() {
  for (const auto& f : Families()) {
    std::vector<ComValue> values = Values(f);
    benchmark::RegisterBenchmark((std::string("encode/") + f.name).c_str(), Encode, values);
    benchmark::RegisterBenchmark((std::string("decode/") + f.name).c_str(), Decode, values);
    benchmark::RegisterBenchmark((std::string("parse/") + f.name).c_str(), Parse, f.texts);
    benchmark::RegisterBenchmark((std::string("print/") + f.name).c_str(), Format, values);
  }
  benchmark::RegisterBenchmark("encode/buffer", Encode, BufferValues());
  benchmark::RegisterBenchmark("decode/buffer", Decode, BufferValues());
  benchmark::RegisterBenchmark("print/buffer", Format, BufferValues());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Registration comes first because RunSpecifiedBenchmarks runs only what is registered by then.
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
