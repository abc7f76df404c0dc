// Clean-up, masking and a content filter over a 10 MB command output, in MB/s.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "collector/executor/commandcontent/commandcontent.h"
#include "internal/messagetypes/contentfilter/contentfilter.h"

namespace {

namespace cc = collector::executor::commandcontent;
namespace cf = internal::messagetypes::contentfilter;

const std::vector<std::string> kSecrets = {"Sup3rS3cret!", "hunter2-token", "p@ss:w0rd"};

// A shell session's output: CRLF line ends, some coloured lines, a few secrets, the markers.
const std::string& Output() {
  static const std::string out = [] {
    std::string s = "Last login: Tue\r\n$ ls\r\ntolm\\_start\r\n";
    for (int i = 0; s.size() < 10 * 1000 * 1000; ++i) {
      if (i % 10 == 0) {
        s += "\x1b[01;34mdrwxr-xr-x\x1b[0m  2 root root 4096 Jan  1 12:00 dir" + std::to_string(i) +
             "\r\n";
      } else if (i % 97 == 0) {
        s += "config password=" + kSecrets[static_cast<size_t>(i) % kSecrets.size()] + "\r\n";
      } else {
        s += "-rw-r--r--  1 root root " + std::to_string(i * 7) + " Jan  1 12:00 file" +
             std::to_string(i) + ".log\r\n";
      }
    }
    return s + "tolm\\_end\\_0\\_\r\n$ ";
  }();
  return out;
}

void BM_CleanUp(benchmark::State& state) {
  const std::string& out = Output();
  for (auto _ : state) {
    auto r = cc::GetContentFromString(out, "");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_CleanUp)->Unit(benchmark::kMillisecond);

void BM_Masking(benchmark::State& state) {
  const std::string content = cc::GetContentFromString(Output(), "").content;
  for (auto _ : state) {
    std::string masked = content;
    for (const auto& secret : kSecrets) masked = cc::ReplaceStars(masked, secret);
    benchmark::DoNotOptimize(masked);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_Masking)->Unit(benchmark::kMillisecond);

void BM_ContentFilter(benchmark::State& state) {
  const std::string content = cc::GetContentFromString(Output(), "").content;
  cf::FilterRule rule;
  rule.Regex = R"(password=(\S+))";
  rule.Type = cf::FilterTypeMaskMatchGroup;
  rule.DisplayGroup = {"1"};
  for (auto _ : state) {
    auto filtered = cf::FilterContent({rule}, true, content);
    benchmark::DoNotOptimize(filtered);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_ContentFilter)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
