// A directory of a test's own under the temporary directory (TMPDIR), removed with everything
// in it when the object goes. Tests make their files there, so that a run leaves nothing behind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tools::testsupport {

class TempDir {
 public:
  // Makes <temporary directory>/<prefix>-<random>, readable by its owner only.
  explicit TempDir(const std::string& prefix = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Points TMPDIR at dir for the life of the object, then puts back what was there. A child that
// the test runs (a death test's fresh run of the program) then makes its own temporary files
// inside dir, and they go with it.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::filesystem::path& dir);
  ~ScopedTmpdir();
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace tools::testsupport
