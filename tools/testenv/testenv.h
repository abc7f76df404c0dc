// What ctest hands a test program in its environment (the source tree, the paths of the programs
// and files it runs). Run by hand without them, the program names each one missing and how to
// run it, and stops, rather than failing every case on an empty path.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>

namespace tools::testenv {

struct Var {
  const char* name;
  const char* what;  // what it names, as "the agent program"
};

// True when every variable is set and not empty; otherwise prints each one missing and the
// ctest line that runs the program, and ends the program with exit code 2. Meant for the
// initialiser of a constant at namespace scope, so that it runs before the first test.
inline bool Require(const char* test, std::initializer_list<Var> vars) {
  bool ok = true;
  for (const Var& v : vars) {
    const char* value = std::getenv(v.name);
    if (value == nullptr || *value == '\0') {
      std::fprintf(stderr, "%s is not set: %s\n", v.name, v.what);
      ok = false;
    }
  }
  if (!ok) {
    // A program run as shards (agent_package's SHARDS) is known to ctest as name/1 to name/n.
    std::fprintf(stderr, "ctest sets it: ctest --test-dir <build directory> -R '^%s(/[0-9]+)?$'\n",
                 test);
    std::exit(2);
  }
  return true;
}

// The name ctest knows this program by: the program's own name less its "_test" ending.
inline std::string TestName() {
#ifdef __GLIBC__
  std::string_view name = program_invocation_short_name;
  if (name.ends_with("_test")) name.remove_suffix(5);
  return std::string(name);
#else
  return "<the program's name less _test>";
#endif
}

// rel within the source tree (AGENT_SOURCE_DIR); without the variable the program says so, as
// Require does, and stops.
inline std::filesystem::path SourcePath(const std::string& rel) {
  static const bool set = Require(TestName().c_str(), {{"AGENT_SOURCE_DIR", "the source tree"}});
  (void)set;
  return std::filesystem::path(std::getenv("AGENT_SOURCE_DIR")) / rel;
}

// The bytes of rel within the source tree; empty when it cannot be read.
inline std::string ReadSource(const std::string& rel) {
  std::ifstream in(SourcePath(rel), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tools::testenv
