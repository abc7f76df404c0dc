// The replay of a fuzz target's kept inputs in the normal tests: the seed corpus and every
// earlier finding, each kept under the target's directory in the source tree.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tools::fuzz {

struct Replayed {
  int inputs = 0;       // files replayed
  std::string missing;  // a directory that could not be read
};

// Calls one(input) for each file of <dir>/corpus and <dir>/findings, in name order.
inline Replayed ReplayKeptInputs(const std::filesystem::path& dir,
                                 const std::function<void(std::string_view input)>& one) {
  Replayed out;
  for (const char* sub : {"corpus", "findings"}) {
    const std::filesystem::path at = dir / sub;
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(at, ec)) {
      if (e.is_regular_file() && e.path().filename() != ".gitkeep") files.push_back(e.path());
    }
    if (ec) {
      out.missing = at.string();
      return out;
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      const std::string data((std::istreambuf_iterator<char>(in)), {});
      one(data);
      ++out.inputs;
    }
  }
  return out;
}

// Writes each (name, input) pair as a file of dir, for a target's seed corpus made in code.
inline bool WriteSeeds(const std::string& dir,
                       const std::vector<std::pair<std::string, std::string>>& seeds) {
  std::filesystem::create_directories(dir);
  for (const auto& [name, input] : seeds) {
    std::ofstream out(std::filesystem::path(dir) / name, std::ios::binary);
    out << input;
    if (!out) return false;
  }
  return true;
}

// For a target's initialisation: when FUZZ_WRITE_SEEDS names a directory, writes the inputs
// that seeds() gives there and ends the program (the fuzz scripts' "seeds" step).
template <class Seeds>
void WriteSeedsWhenAsked(Seeds seeds) {
  const char* dir = std::getenv("FUZZ_WRITE_SEEDS");
  if (dir == nullptr) return;
  std::exit(WriteSeeds(dir, seeds()) ? 0 : 1);
}

}  // namespace tools::fuzz
