// Runs the reference program of the record encoding (built from this directory's Go sources).
#pragma once

#include <string>
#include <vector>

namespace tools::recordref {

struct RunResult {
  int status = -1;  // exit status, -1 when the program could not run
  std::string out;  // standard output
};

// Runs the reference program with args and waits for it.
RunResult RunReference(const std::vector<std::string>& args);

}  // namespace tools::recordref
