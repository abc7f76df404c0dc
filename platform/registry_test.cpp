// The registry through the host layer, the same cases on every host. On Linux the registry is
// the export file that the setting names; on Windows it is the real registry, filled from the
// same export file before each case and cleaned after it.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/platform.h"
#include "platform/regexport.h"
#include "tools/testenv/testenv.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string ReadFixture(const std::string& name) {
  std::string text = tools::testenv::ReadSource("platform/testdata/" + name);
  EXPECT_FALSE(text.empty()) << "no fixture platform/testdata/" << name;
  return text;
}

// Puts the contents of an export file where the host layer reads its registry.
class RegistryContents {
 public:
  RegistryContents() = default;
  RegistryContents(const RegistryContents&) = delete;
  RegistryContents& operator=(const RegistryContents&) = delete;
  ~RegistryContents() { Clear(); }

#ifdef _WIN32
  static HKEY RootHandle(RegRoot root) {
    return reinterpret_cast<HKEY>(
        static_cast<ULONG_PTR>(static_cast<LONG_PTR>(static_cast<LONG>(root))));
  }
  static std::wstring Wide(const std::string& s) {
    std::string b = Utf8ToUtf16LE(s);
    return std::wstring(reinterpret_cast<const wchar_t*>(b.data()), b.size() / 2);
  }

  // Writes every key and value of the file into the registry.
  ::testing::AssertionResult Load(const std::string& bytes) {
    Clear();
    auto parsed = ParseRegExport(bytes);
    if (parsed.err) return ::testing::AssertionFailure() << parsed.err->Error();
    std::string failure;
    parsed.tree->ForEachKey([&](RegRoot root, const std::string& path, const RegExportNode& n) {
      auto second = path.find('\\', path.find('\\') + 1);
      created_.insert({root, path.substr(0, second)});
      HKEY h = nullptr;
      LONG rc = RegCreateKeyExW(RootHandle(root), Wide(path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &h, nullptr);
      if (rc != ERROR_SUCCESS) {
        failure += "create " + path + ": " + std::to_string(rc) + "\n";
        return;
      }
      for (const auto& v : n.values) {
        rc = RegSetValueExW(h, Wide(v.name).c_str(), 0, v.type,
                            reinterpret_cast<const BYTE*>(v.data.data()),
                            static_cast<DWORD>(v.data.size()));
        if (rc != ERROR_SUCCESS) failure += "set " + v.name + ": " + std::to_string(rc) + "\n";
      }
      RegCloseKey(h);
    });
    if (!failure.empty()) return ::testing::AssertionFailure() << failure;
    return ::testing::AssertionSuccess();
  }

  void Clear() {
    for (const auto& [root, path] : created_) RegDeleteTreeW(RootHandle(root), Wide(path).c_str());
    created_.clear();
  }

 private:
  std::set<std::pair<RegRoot, std::string>> created_;
#else
  // Writes the file and names it in the setting.
  ::testing::AssertionResult Load(const std::string& bytes) {
    if (dir_.empty()) {
      std::string templ = (fs::temp_directory_path() / "platform-registry-XXXXXX").string();
      if (::mkdtemp(templ.data()) == nullptr) return ::testing::AssertionFailure() << "mkdtemp";
      dir_ = templ;
    }
    const std::string file = dir_ + "/registry.reg";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    ::setenv(std::string(kRegistryFileSetting).c_str(), file.c_str(), 1);
    return ::testing::AssertionSuccess();
  }

  void Clear() {
    ::unsetenv(std::string(kRegistryFileSetting).c_str());
    if (!dir_.empty()) fs::remove_all(dir_);
    dir_.clear();
  }

 private:
  std::string dir_;
#endif
};

constexpr std::string_view kTestKey = "SOFTWARE\\AgentRegistryTest";
constexpr uint32_t kReadAll = kKeyQueryValue | kKeyEnumerateSubKeys;

std::unique_ptr<RegKey> MustOpen(RegRoot root, const std::string& path) {
  auto [key, err] = Host()->OpenRegKey(root, path, kReadAll);
  EXPECT_EQ(err, nullptr) << path << ": " << err->Error();
  return std::move(key);
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The cases run on the version 5 file (UTF-16LE) and on the version 4 file (ANSI).
class RegistryTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { ASSERT_TRUE(contents_.Load(ReadFixture(GetParam()))); }
  RegistryContents contents_;
};

INSTANTIATE_TEST_SUITE_P(ExportFormats, RegistryTest,
                         ::testing::Values("regedit5.reg", "regedit4.reg"),
                         [](const auto& info) { return info.param.substr(0, 8); });

TEST_P(RegistryTest, ReadsTheTextValuesOfAKey) {
  auto key = MustOpen(kHKeyLocalMachine, std::string(kTestKey) + "\\P");
  ASSERT_NE(key, nullptr);
  auto names = key->ValueNames(10000);
  ASSERT_EQ(names.err, nullptr);
  // The registry's own order differs between hosts; the names do not.
  EXPECT_EQ(Sorted(names.names), (std::vector<std::string>{"A", "B", "Blob", "Count", "Empty",
                                                           "Grüße", "List", "Path", "Quote"}));
  struct Case {
    std::string name, want;
  } cases[] = {
      {"A", "1"},
      {"b", "2"},                          // names compare without regard to case
      {"Path", "%SystemRoot%\\system32"},  // an expandable text is not expanded
      {"Quote", "say \"hi\" to C:\\temp"},
      {"GRÜßE", "naïve café"},
      {"Grüße", "naïve café"},
      {"Empty", ""},
  };
  for (const auto& c : cases) {
    auto v = key->StringValue(c.name);
    EXPECT_EQ(v.err, nullptr) << c.name;
    EXPECT_EQ(v.value, c.want) << c.name;
  }
}

TEST_P(RegistryTest, OtherTypesAndMissingValuesFailWithTheRegistrysTexts) {
  auto key = MustOpen(kHKeyLocalMachine, std::string(kTestKey) + "\\P");
  ASSERT_NE(key, nullptr);
  for (const char* name : {"Count", "List", "Blob"}) {
    auto v = key->StringValue(name);
    ASSERT_NE(v.err, nullptr) << name;
    EXPECT_EQ(v.err->Error(), "Data of this type is not supported.") << name;
  }
  auto missing = key->StringValue("Missing");
  ASSERT_NE(missing.err, nullptr);
  EXPECT_EQ(missing.err->Error(), "The system cannot find the file specified.");
}

TEST_P(RegistryTest, TheDefaultValueHasTheEmptyName) {
  auto key = MustOpen(kHKeyLocalMachine, std::string(kTestKey));
  ASSERT_NE(key, nullptr);
  auto names = key->ValueNames(10000);
  ASSERT_EQ(names.err, nullptr);
  EXPECT_EQ(Sorted(names.names), (std::vector<std::string>{"", "Version"}));
  auto v = key->StringValue("");
  ASSERT_EQ(v.err, nullptr);
  EXPECT_EQ(v.value, "default text");
}

TEST_P(RegistryTest, NameListsStopAtTheLimit) {
  auto key = MustOpen(kHKeyLocalMachine, std::string(kTestKey) + "\\P");
  ASSERT_NE(key, nullptr);
  auto all = key->ValueNames(10000);
  auto two = key->ValueNames(2);
  ASSERT_EQ(two.err, nullptr);
  ASSERT_EQ(two.names.size(), 2u);
  EXPECT_EQ(two.names, (std::vector<std::string>(all.names.begin(), all.names.begin() + 2)));
  auto none = key->ValueNames(0);
  EXPECT_EQ(none.err, nullptr);
  EXPECT_TRUE(none.names.empty());

  auto subkeys = key->SubKeyNames(10000);
  ASSERT_EQ(subkeys.err, nullptr);
  EXPECT_EQ(subkeys.names, (std::vector<std::string>{"Alpha", "beta", "zeta"}));
  auto first = key->SubKeyNames(1);
  ASSERT_EQ(first.err, nullptr);
  EXPECT_EQ(first.names, (std::vector<std::string>{"Alpha"}));

  auto leaf = MustOpen(kHKeyLocalMachine, std::string(kTestKey) + "\\P\\beta");
  ASSERT_NE(leaf, nullptr);
  auto none_below = leaf->SubKeyNames(10000);
  EXPECT_EQ(none_below.err, nullptr);
  EXPECT_TRUE(none_below.names.empty());
}

TEST_P(RegistryTest, KeyPathsAndRoots) {
  const std::string key(kTestKey);
  struct Case {
    RegRoot root;
    std::string path;
    std::string err;  // empty: it opens
  } cases[] = {
      {kHKeyLocalMachine, key + "\\P", ""},
      {kHKeyLocalMachine, "software\\agentregistrytest\\p", ""},  // paths ignore case
      {kHKeyLocalMachine, key + "\\P\\", ""},
      {kHKeyLocalMachine, "", ""},  // the root itself
      {kHKeyLocalMachine, key + "\\Missing", "The system cannot find the file specified."},
      {kHKeyLocalMachine, "\\" + key, "The specified path is invalid."},
      {kHKeyCurrentUser, key + "\\P", "The system cannot find the file specified."},
      {kHKeyCurrentUser, "Software\\AgentRegistryTest", ""},
      {0x80000009, key, "The handle is invalid."},
  };
  for (const auto& c : cases) {
    auto [k, err] = Host()->OpenRegKey(c.root, c.path, kKeyQueryValue);
    if (c.err.empty()) {
      EXPECT_EQ(err, nullptr) << c.path << ": " << err->Error();
      EXPECT_NE(k, nullptr) << c.path;
    } else {
      ASSERT_NE(err, nullptr) << c.path;
      EXPECT_EQ(err->Error(), c.err) << c.path;
      EXPECT_EQ(k, nullptr) << c.path;
    }
  }
  auto user = MustOpen(kHKeyCurrentUser, "Software\\AgentRegistryTest");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->StringValue("User").value, "me");
}

// Long texts and names and many values, written as an export file here.
TEST(RegistryLargeTest, LongTextsAndManyNames) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += (i % 2) ? "✓" : "x";
  const std::string long_name(300, 'n');
  std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\";
  text += std::string(kTestKey) + "\\Large]\r\n";
  text += "\"Big\"=\"" + big + "\"\r\n";
  text += "\"" + long_name + "\"=\"long name\"\r\n";
  for (int i = 0; i < 300; ++i)
    text += "\"v" + std::to_string(i) + "\"=\"" + std::to_string(i) + "\"\r\n";
  for (int i = 0; i < 50; ++i)
    text +=
        "[HKEY_CURRENT_USER\\" + std::string(kTestKey) + "\\Large\\k" + std::to_string(i) + "]\r\n";
  RegistryContents contents;
  ASSERT_TRUE(contents.Load("\xff\xfe" + Utf8ToUtf16LE(text)));

  auto key = MustOpen(kHKeyCurrentUser, std::string(kTestKey) + "\\Large");
  ASSERT_NE(key, nullptr);
  auto v = key->StringValue("Big");
  ASSERT_EQ(v.err, nullptr);
  EXPECT_EQ(v.value, big);
  EXPECT_EQ(key->StringValue(long_name).value, "long name");
  auto names = key->ValueNames(10000);
  ASSERT_EQ(names.err, nullptr);
  EXPECT_EQ(names.names.size(), 302u);
  EXPECT_EQ(key->ValueNames(100).names.size(), 100u);
  auto subkeys = key->SubKeyNames(10000);
  ASSERT_EQ(subkeys.err, nullptr);
  EXPECT_EQ(subkeys.names.size(), 50u);
  EXPECT_TRUE(
      std::is_sorted(subkeys.names.begin(), subkeys.names.end(),
                     [](const std::string& a, const std::string& b) { return RegNameLess(a, b); }));
}

}  // namespace
}  // namespace platform
