// What ctest hands a test program in its environment (the paths of the programs and files it
// runs). Run by hand without them, the program names each one missing and how to run it, and
// stops, rather than failing every case on an empty path.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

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
    std::fprintf(stderr, "ctest sets it: ctest --test-dir <build directory> -R '^%s$'\n", test);
    std::exit(2);
  }
  return true;
}

}  // namespace tools::testenv
