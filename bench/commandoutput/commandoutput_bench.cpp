// What the agent does to a command's output before it compares and submits it, in MB/s per core
// over a 10 MB shell session (CRLF line ends, coloured lines, a few secrets, the markers of the
// command-line wrapping):
//   - clean-up: the output turned into the command's content (GetContentFromString: escape
//     sequences and line edits applied, markers and notices cut off);
//   - masking: three secrets replaced by stars in the content (ReplaceStars);
//   - a content filter of one rule (a password masked), and one of several rules of the usual
//     kinds (comment lines dropped, a line rewritten, a password masked, a secret hashed).
// Each form runs once per round, the forms taking turns in an order that changes from round to
// round; a figure is the content's size over the processor time of one run (the program has one
// thread), printed as the median and range over the rounds, and as its ratio to the goal of
// 1 GB/s per core. The program runs with the agent's allocator settings (agent/main/allocator.cpp
// is linked in).
//
//   bench_commandoutput [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/common/bench.h"
#include "collector/executor/commandcontent/commandcontent.h"
#include "internal/messagetypes/contentfilter/contentfilter.h"

namespace {

namespace cc = collector::executor::commandcontent;
namespace cf = internal::messagetypes::contentfilter;

constexpr double kGoalMBs = 1000;

const std::vector<std::string> kSecrets = {"Sup3rS3cret!", "hunter2-token", "p@ss:w0rd"};

// A shell session's output: CRLF line ends, some coloured lines, comments, a few secrets, the
// markers.
std::string Output() {
  std::string s = "Last login: Tue Jan  1 12:00:00 2030 from 10.0.0.1\r\n$ ls\r\ntolm\\_start\r\n";
  for (int i = 0; s.size() < 10 * 1000 * 1000; ++i) {
    if (i % 10 == 0) {
      s += "\x1b[01;34mdrwxr-xr-x\x1b[0m  2 root root 4096 Jan  1 12:00 dir" + std::to_string(i) +
           "\r\n";
    } else if (i % 97 == 0) {
      s += "config password=" + kSecrets[static_cast<size_t>(i) % kSecrets.size()] + "\r\n";
    } else if (i % 89 == 0) {
      s += "snmp-server community secret " + std::to_string(i * 31) + " RO\r\n";
    } else if (i % 53 == 0) {
      s += "# generated " + std::to_string(i) + "\r\n";
    } else {
      s += "-rw-r--r--  1 root root " + std::to_string(i * 7) + " Jan  1 12:00 file" +
           std::to_string(i) + ".log\r\n";
    }
  }
  return s + "tolm\\_end\\_0\\_\r\n$ ";
}

cf::FilterRule Rule(std::string regex, cf::FilterType type, std::vector<std::string> groups = {},
                    std::string format = "") {
  cf::FilterRule r;
  r.Regex = std::move(regex);
  r.Type = type;
  r.DisplayGroup = std::move(groups);
  r.DisplayFormat = std::move(format);
  return r;
}

struct Form {
  const char* name;
  size_t bytes;                 // what one run reads
  std::function<size_t()> run;  // gives a size, so that nothing is optimised away
  bench::Samples mbs = {};
};

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::string out = Output();
  const std::string content = cc::GetContentFromString(out, "").content;
  if (content.find("tolm\\_") != std::string::npos || content.find('\x1b') != std::string::npos ||
      content.find('\r') != std::string::npos || !content.starts_with("drwxr-xr-x")) {
    Die("the clean-up left markers, escapes or carriage returns");
  }
  const std::vector<cf::FilterRule> one = {
      Rule(R"(password=(\S+))", cf::FilterTypeMaskMatchGroup, {"1"})};
  const std::vector<cf::FilterRule> several = {
      Rule(R"(^#)", cf::FilterTypeExcludeLine),
      Rule(R"(^(\S+)\s+\d+ root root (\d+) .* (dir\d+)$)", cf::FilterTypeReplaceLine, {"3", "2"},
           "%s %s"),
      Rule(R"(password=(\S+))", cf::FilterTypeMaskMatchGroup, {"1"}),
      Rule(R"(community secret (?P<community>\S+))", cf::FilterTypeHashMatchGroup, {"community"}),
  };
  {
    const std::string masked = cf::FilterContent(one, true, content);
    const std::string filtered = cf::FilterContent(several, true, content);
    for (const auto& secret : kSecrets) {
      if (masked.find(secret) != std::string::npos || filtered.find(secret) != std::string::npos) {
        Die("a filter left a secret");
      }
    }
    if (filtered.find("# generated") != std::string::npos ||
        filtered.find("secret 2759 RO") != std::string::npos ||
        filtered.find("\ndir10 4096\n") == std::string::npos) {
      Die("the filter of several rules did not do its work");
    }
  }

  std::vector<Form> forms = {
      {"clean-up", out.size(), [&] { return cc::GetContentFromString(out, "").content.size(); }},
      {"masking, 3 secrets", content.size(),
       [&] {
         std::string masked = content;
         for (const auto& secret : kSecrets) masked = cc::ReplaceStars(masked, secret);
         return masked.size();
       }},
      {"filter, 1 rule", content.size(),
       [&] { return cf::FilterContent(one, true, content).size(); }},
      {"filter, 4 rules", content.size(),
       [&] { return cf::FilterContent(several, true, content).size(); }},
  };
  for (auto& f : forms) (void)f.run();  // warm
  size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < forms.size(); ++k) {
      Form& f = forms[(k + static_cast<size_t>(r)) % forms.size()];
      const double t0 = bench::CpuSeconds();
      sink += f.run();
      const double cpu = bench::CpuSeconds() - t0;
      f.mbs.Add(static_cast<double>(f.bytes) / 1e6 / cpu);
    }
  }
  std::printf("command output of %.1f MB (content %.1f MB), %d rounds, forms taking turns\n",
              static_cast<double>(out.size()) / 1e6, static_cast<double>(content.size()) / 1e6,
              rounds);
  std::printf("MB/s per core (bytes read / processor time), median [range]; goal %.0f MB/s\n",
              kGoalMBs);
  std::printf("%-20s %-26s %s\n", "", "MB/s per core", "of the goal");
  for (const auto& f : forms) {
    bench::Samples ratio;
    for (double v : f.mbs.v) ratio.Add(v / kGoalMBs);
    std::printf("%-20s %-26s %sx\n", f.name, f.mbs.Text(1, "%.0f").c_str(),
                ratio.Text(1, "%.2f").c_str());
  }
  return sink == 0 ? 1 : 0;
}
