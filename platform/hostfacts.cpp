#include "platform/hostfacts.h"

#include <string_view>

#include "library/stringconv/stringconv.h"
#include "platform/platform.h"

namespace platform {
namespace {

namespace errors = library::errors;

std::string Trim(std::string_view s) {
  return std::string(library::stringconv::Trim(s, " \t\r\n\v\f"));
}

// Adds a failure to those so far; the later text comes first.
void AddFailure(errors::ErrMsg& so_far, const errors::ErrMsg& err) {
  so_far = errors::Wrap(so_far, err);
}

// The entries of one uninstall tree, appended to out. False when the walk has to end here (an
// entry that cannot be opened); its error is added to err.
bool ReadUninstallTree(HostIF& host, const std::string& tree, RegKey& key,
                       std::vector<InstalledPackage>& out, errors::ErrMsg& err) {
  auto names = key.SubKeyNames(kMaxUninstallEntries);
  if (names.err) {
    AddFailure(err, errors::Wrapf(names.err, "error getting subkeys for %s", tree));
  }
  for (const auto& name : names.names) {
    auto sub = host.OpenRegKey(kHKeyLocalMachine, tree + "\\" + name, kKeyQueryValue);
    if (sub.err) {
      AddFailure(err, sub.err);
      return false;
    }
    const std::string display = sub.key->StringValue("DisplayName").value;
    if (display.empty()) continue;
    out.push_back({Trim(display), Trim(sub.key->StringValue("DisplayVersion").value)});
  }
  return true;
}

}  // namespace

OSInfoResult WindowsVersion(HostIF& host) {
  OSInfoResult r;
  r.info.type = "windows";
  r.info.arch = "amd64";
  auto key = host.OpenRegKey(kHKeyLocalMachine, kWindowsVersionKey, kKeyQueryValue);
  if (key.err) {
    r.err = key.err;
    return r;
  }
  r.info.version = key.key->StringValue("CurrentVersion").value;
  r.info.distribution = key.key->StringValue("ProductName").value;
  auto build = key.key->StringValue("CurrentBuild");
  r.info.build = std::move(build.value);
  r.err = build.err;
  return r;
}

SoftwareResult UninstallSoftware(HostIF& host) {
  SoftwareResult r;
  const uint32_t access = kKeyQueryValue | kKeyEnumerateSubKeys;
  for (const char* tree : {kUninstallKey, kUninstallKeyWow64}) {
    auto key = host.OpenRegKey(kHKeyLocalMachine, tree, access);
    if (key.err) {
      AddFailure(r.err, key.err);
      return r;
    }
    if (!ReadUninstallTree(host, tree, *key.key, r.software, r.err)) return r;
  }
  return r;
}

std::string ArchName(const std::string& machine) {
  if (machine == "x86_64" || machine == "amd64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") {
    return "386";
  }
  if (machine.rfind("armv", 0) == 0) return "arm";
  return machine;  // ppc64le, s390x, riscv64 read alike
}

}  // namespace platform
