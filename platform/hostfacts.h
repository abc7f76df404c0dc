// What the host layer tells of the host as a whole: the kind and version of its operating
// system, the process environment, the software installed, the processes running and the
// socket table.
//
// The Windows forms of the operating system and of the installed software read the registry;
// they are written here over any host's registry (OpenRegKey), so that a registry export file
// can stand in for the registry in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "library/errors/errors.h"

namespace platform {

class HostIF;

// The kind and version of the host's operating system.
struct OSInfo {
  std::string type;          // "windows", "linux"
  std::string version;       // Windows: CurrentVersion; Linux: VERSION_ID of os-release
  std::string build;         // Windows: CurrentBuild; Linux: the kernel release
  std::string distribution;  // Windows: ProductName; Linux: ID of os-release
  std::string arch;          // "amd64", "arm64", "386", ...
};

struct [[nodiscard]] OSInfoResult {
  OSInfo info;
  library::errors::ErrMsg err;
};

// One installed package: its display name and version, trimmed.
struct InstalledPackage {
  std::string name;
  std::string version;
  bool operator==(const InstalledPackage&) const = default;
};

// The packages found and, beside them, what could not be read: the list is kept whatever the
// error says.
struct [[nodiscard]] SoftwareResult {
  std::vector<InstalledPackage> software;
  library::errors::ErrMsg err;
};

// One running process: its id and the file name of its executable ("svchost.exe", "sshd").
struct ProcessEntry {
  uint32_t pid = 0;
  std::string executable;
};

struct [[nodiscard]] ProcessesResult {
  std::vector<ProcessEntry> processes;
  library::errors::ErrMsg err;
};

// The registry key of the Windows version and its values.
inline constexpr const char* kWindowsVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// The two trees of uninstall entries: the native one and the one of 32-bit programs.
inline constexpr const char* kUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr const char* kUninstallKeyWow64 =
    "Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// The most subkeys read from one uninstall key.
inline constexpr size_t kMaxUninstallEntries = 10000;

// The Windows version from the registry (type "windows", arch "amd64"). A value that cannot be
// read is empty; the error is that of opening the key or of reading "CurrentBuild".
OSInfoResult WindowsVersion(HostIF& host);

// The software of both uninstall trees, native entries first, in the registry's order: each
// subkey with a non-empty "DisplayName" gives one entry (name and "DisplayVersion" trimmed).
// A tree that cannot be opened, or an entry that cannot be opened, ends the walk with what was
// found so far; a subkey listing that fails keeps the names listed before the failure. Several
// failures read latest first.
SoftwareResult UninstallSoftware(HostIF& host);

// "x86_64" and the other machine names of uname as the program names architectures ("amd64").
std::string ArchName(const std::string& machine);

}  // namespace platform
