// The Windows version and the installed software as read from a registry, over an export file
// that stands in for it (the same on every host).
#include "platform/hostfacts.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/regexport.h"

namespace platform {
namespace {

// A host whose registry is an export text; a key listed in `unlistable` fails to list its
// subkeys.
class ExportHost : public HostIF {
 public:
  explicit ExportHost(const std::string& text, std::string unlistable = "")
      : unlistable_(std::move(unlistable)) {
    auto parsed = ParseRegExport(text);
    EXPECT_EQ(parsed.err, nullptr) << parsed.err->Error();
    tree_ = parsed.tree;
  }
  TextResult Hostname() override { return {}; }
  InterfacesResult Interfaces() override { return {}; }
  TextResult MachineID() override { return {}; }
  std::optional<std::string> LookupEnv(const std::string&) override { return std::nullopt; }
  RegKeyResult OpenRegKey(RegRoot root, const std::string& path, uint32_t) override {
    uint32_t code = 0;
    const RegExportNode* node = tree_->Find(root, path, &code);
    if (node == nullptr) return {nullptr, RegError(code)};
    auto key = NewRegExportKey(tree_, node);
    if (path == unlistable_) return {std::make_unique<Unlistable>(std::move(key)), nullptr};
    return {std::move(key), nullptr};
  }

 private:
  // Lists its first subkey, then fails.
  class Unlistable final : public RegKey {
   public:
    explicit Unlistable(std::unique_ptr<RegKey> k) : k_(std::move(k)) {}
    RegNamesResult ValueNames(size_t n) override { return k_->ValueNames(n); }
    RegNamesResult SubKeyNames(size_t) override {
      auto r = k_->SubKeyNames(1);
      return {std::move(r.names), RegError(kErrAccessDenied)};
    }
    RegTextResult StringValue(const std::string& name) override { return k_->StringValue(name); }

   private:
    std::unique_ptr<RegKey> k_;
  };

  std::shared_ptr<const RegExportTree> tree_;
  std::string unlistable_;
};

constexpr const char* kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";
constexpr const char* kVersion =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n"
    "\"CurrentVersion\"=\"6.3\"\r\n"
    "\"ProductName\"=\"Windows 10 Pro\"\r\n"
    "\"CurrentBuild\"=\"19045\"\r\n\r\n";
constexpr const char* kNative =
    "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall]\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Editor]\r\n"
    "\"DisplayName\"=\"  Text Editor \"\r\n"
    "\"DisplayVersion\"=\" 2.1 \"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KB500]\r\n"
    "\"DisplayVersion\"=\"1\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Blank]\r\n"
    "\"DisplayName\"=\"   \"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Runtime]\r\n"
    "\"DisplayName\"=\"Runtime\"\r\n"
    "\"DisplayVersion\"=dword:00000001\r\n\r\n";
constexpr const char* kWow =
    "[HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall]"
    "\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
    "Editor]\r\n"
    "\"DisplayName\"=\"Text Editor\"\r\n"
    "\"DisplayVersion\"=\"2.1\"\r\n\r\n";

TEST(WindowsVersionTest, TheThreeValuesOfTheVersionKey) {
  ExportHost host(std::string(kHeader) + kVersion);
  auto r = WindowsVersion(host);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.info.type, "windows");
  EXPECT_EQ(r.info.arch, "amd64");
  EXPECT_EQ(r.info.version, "6.3");
  EXPECT_EQ(r.info.build, "19045");
  EXPECT_EQ(r.info.distribution, "Windows 10 Pro");
}

TEST(WindowsVersionTest, OnlyTheKeyAndTheBuildAreErrors) {
  // No product name: empty, no error.
  ExportHost no_name(std::string(kHeader) +
                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n"
                     "\"CurrentBuild\"=\"22631\"\r\n");
  auto r = WindowsVersion(no_name);
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.info.distribution, "");
  EXPECT_EQ(r.info.build, "22631");

  ExportHost no_build(std::string(kHeader) +
                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n"
                      "\"CurrentVersion\"=\"6.3\"\r\n");
  r = WindowsVersion(no_build);
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Error(), RegErrorText(kErrFileNotFound));
  EXPECT_EQ(r.info.version, "6.3");

  ExportHost no_key(std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\SOFTWARE]\r\n");
  r = WindowsVersion(no_key);
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Error(), RegErrorText(kErrFileNotFound));
}

TEST(UninstallSoftwareTest, BothTreesNativeFirstWithoutMerging) {
  ExportHost host(std::string(kHeader) + kNative + kWow);
  auto r = UninstallSoftware(host);
  EXPECT_EQ(r.err, nullptr);
  // Subkeys in the registry's order (by name); no display name: nothing; a blank one: an entry
  // with an empty name; a version that is no text: empty. The 32-bit copy is kept.
  std::vector<InstalledPackage> want = {
      {"", ""}, {"Text Editor", "2.1"}, {"Runtime", ""}, {"Text Editor", "2.1"}};
  EXPECT_EQ(r.software, want);
}

TEST(UninstallSoftwareTest, AHostWithoutThe32BitTreeKeepsItsNativeList) {
  ExportHost host(std::string(kHeader) + kNative);
  auto r = UninstallSoftware(host);
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Error(), RegErrorText(kErrFileNotFound));
  ASSERT_EQ(r.software.size(), 3u);
  EXPECT_EQ(r.software[1].name, "Text Editor");
}

TEST(UninstallSoftwareTest, ListingFailuresKeepWhatWasListedAndReadLatestFirst) {
  ExportHost host(std::string(kHeader) + kNative + kWow, kUninstallKeyWow64);
  auto r = UninstallSoftware(host);
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Error(), std::string("error getting subkeys for ") + kUninstallKeyWow64 + ": " +
                                RegErrorText(kErrAccessDenied));
  ASSERT_EQ(r.software.size(), 4u);

  ExportHost neither(std::string(kHeader) + kNative, kUninstallKey);
  r = UninstallSoftware(neither);
  ASSERT_NE(r.err, nullptr);
  // The listing of the native tree gave its first name ("Blank"), then the 32-bit tree was
  // missing.
  EXPECT_EQ(r.err->Error(), RegErrorText(kErrFileNotFound) + ": error getting subkeys for " +
                                kUninstallKey + ": " + RegErrorText(kErrAccessDenied));
  ASSERT_EQ(r.software.size(), 1u);
  EXPECT_EQ(r.software[0].name, "");
}

TEST(UninstallSoftwareTest, WithoutTheNativeTreeNothingIsRead) {
  ExportHost host(std::string(kHeader) + kWow);
  auto r = UninstallSoftware(host);
  ASSERT_NE(r.err, nullptr);
  EXPECT_TRUE(r.software.empty());
}

TEST(ArchNameTest, MachineNames) {
  EXPECT_EQ(ArchName("x86_64"), "amd64");
  EXPECT_EQ(ArchName("aarch64"), "arm64");
  EXPECT_EQ(ArchName("i686"), "386");
  EXPECT_EQ(ArchName("armv7l"), "arm");
  EXPECT_EQ(ArchName("riscv64"), "riscv64");
}

}  // namespace
}  // namespace platform
