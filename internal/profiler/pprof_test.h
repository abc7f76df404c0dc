// Tests: whether a profile file is one that google-pprof reads (or, where the tool is missing,
// one that starts with the profile library's header).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace internal::profiler::pproftest {

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Empty when the file starts with the header of its kind of profile; else what is wrong.
inline std::string HeaderProblem(const std::filesystem::path& file, bool cpu) {
  const std::string data = ReadAll(file);
  if (cpu) {
    // The binary header: the words 0, 3 (its length), 0 (version), the sampling period, 0.
    if (data.size() < 5 * sizeof(uintptr_t)) return "short CPU profile";
    const auto* w = reinterpret_cast<const uintptr_t*>(data.data());
    if (w[0] != 0 || w[1] != 3 || w[2] != 0 || w[4] != 0) return "not a CPU profile header";
  } else if (data.rfind("heap profile: ", 0) != 0) {
    return "not a heap profile header";
  }
  return "";
}

// Empty when google-pprof reads the profile of the program (where the tool is missing, when the
// header is right); else what went wrong. A CPU profile without samples gives the tool nothing
// to total, so its header is what counts there.
inline std::string PprofReads(const std::string& program, const std::filesystem::path& file,
                              bool cpu) {
  if (std::string problem = HeaderProblem(file, cpu); !problem.empty()) return problem;
  if (std::system("command -v google-pprof >/dev/null 2>&1") != 0) return "";
  const std::string out_file = file.string() + ".txt";
  const std::string cmd =
      "google-pprof --text '" + program + "' '" + file.string() + "' >'" + out_file + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  const std::string out = ReadAll(out_file);
  std::filesystem::remove(out_file);
  if (rc != 0) return "google-pprof failed: " + out;
  if (!cpu && out.find("Total: ") == std::string::npos) return "no total in: " + out;
  return "";
}

}  // namespace internal::profiler::pproftest
