// Encodes and decodes one change record (a few kilobytes of content, a dozen map entries) as
// the payload codec does, one fresh stream per call, then times the reference implementation
// on the same record and prints how many times faster the C++ codec is.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "internal/messagetypes/messagetypes.h"
#include "tools/recordref/recordref.h"
#include "tools/recordref/shapes.h"

namespace mt = internal::messagetypes;
namespace rr = tools::recordref;

static void BM_Encode(benchmark::State& state) {
  auto cd = rr::ChangeDataValue(0);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string b = mt::Encode(*cd);
    bytes = b.size();
    benchmark::DoNotOptimize(b);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Encode);

static void BM_Decode(benchmark::State& state) {
  std::string b = mt::Encode(*rr::ChangeDataValue(0));
  for (auto _ : state) {
    rr::ChangeData out;
    if (mt::DecodeByte(b, out) != nullptr) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Decode);

namespace {

// Keeps the time per iteration of each benchmark while printing as usual.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns;
};

double Field(const std::string& out, const std::string& key) {
  std::istringstream in(out);
  std::string k;
  double v;
  while (in >> k >> v) {
    if (k == key) return v;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();

  rr::RunResult ref = rr::RunReference({"bench", "20000"});
  double ref_enc = Field(ref.out, "encode_ns"), ref_dec = Field(ref.out, "decode_ns");
  if (ref.status != 0 || ref_enc <= 0 || ref_dec <= 0) {
    std::fprintf(stderr, "reference run failed (%d): %s\n", ref.status, ref.out.c_str());
    return 1;
  }
  double enc = rec.ns["BM_Encode"], dec = rec.ns["BM_Decode"];
  std::printf("reference: encode %.0f ns, decode %.0f ns, %s bytes\n", ref_enc, ref_dec,
              std::to_string(static_cast<long>(Field(ref.out, "bytes"))).c_str());
  if (enc > 0) std::printf("encode: C++ %.0f ns, %.2fx faster than the reference\n", enc, ref_enc / enc);
  if (dec > 0) std::printf("decode: C++ %.0f ns, %.2fx faster than the reference\n", dec, ref_dec / dec);
  return 0;
}
