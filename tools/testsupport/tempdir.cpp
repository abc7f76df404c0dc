#include "tools/testsupport/tempdir.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace tools::testsupport {

namespace fs = std::filesystem;

namespace {

void SetTmpdir(const char* value) {
#ifdef _WIN32
  _putenv_s("TMPDIR", value != nullptr ? value : "");
#else
  if (value != nullptr) {
    ::setenv("TMPDIR", value, 1);
  } else {
    ::unsetenv("TMPDIR");
  }
#endif
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  std::random_device rd;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[9];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(rd()));
    fs::path p = base / (prefix + "-" + suffix);
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      fs::permissions(p, fs::perms::owner_all, ec);
      path_ = std::move(p);
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary directory in " + base.string());
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have left a directory without write or search permission: give them back so
  // that everything below can go.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

ScopedTmpdir::ScopedTmpdir(const fs::path& dir) {
  if (const char* old = std::getenv("TMPDIR")) old_ = old;
  SetTmpdir(dir.string().c_str());
}

ScopedTmpdir::~ScopedTmpdir() { SetTmpdir(old_ ? old_->c_str() : nullptr); }

}  // namespace tools::testsupport
