// Test helpers of the key packages: a temporary directory, whole-file reads and writes, and
// running the key tools (ssh-keygen, puttygen).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "tools/testsupport/tempdir.h"

namespace collector::executor::pki::testfiles {

inline std::string Read(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void Write(const std::filesystem::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

using tools::testsupport::TempDir;

// Runs a tool to its end and returns its output; a failure fails the test.
inline std::string Tool(const std::string& exe, const std::vector<std::string>& args) {
  platform::process::SpawnRequest req;
  req.executable = exe;
  req.arguments = args;
  req.timeout = std::chrono::seconds(60);
  auto r = platform::process::Execute(req);
  EXPECT_TRUE(r.exited && r.exit_status == 0)
      << exe << ": " << (r.err ? r.err->Error() : "") << r.output;
  return r.output;
}

}  // namespace collector::executor::pki::testfiles
