// Reading registry export files: encodings, value kinds, deletions, faults with their lines,
// and a file read again when it changes.
#include "platform/regexport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

namespace platform {
namespace {

namespace fs = std::filesystem;

const RegExportNode* Key(const RegExportResult& r, std::string_view path) {
  uint32_t code = 0;
  return r.tree ? r.tree->Find(kHKeyLocalMachine, path, &code) : nullptr;
}

std::string Text(const RegExportResult& r, std::string_view path, const std::string& name) {
  const RegExportNode* node = Key(r, path);
  if (node == nullptr) return "<no key>";
  auto v = NewRegExportKey(r.tree, node)->StringValue(name);
  return v.err ? "<" + v.err->Error() + ">" : v.value;
}

TEST(RegExportTest, FaultsNameTheirLine) {
  struct Case {
    std::string text, err;
  } cases[] = {
      {"", "not a registry export file"},
      {"REGEDIT5\n", "line 1: not a registry export file"},
      {"REGEDIT4\n\n[HKEY_NOWHERE\\A]\n", "line 3: unknown root key \"HKEY_NOWHERE\""},
      {"REGEDIT4\n\"a\"=\"1\"\n", "line 2: a value before any key"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\n", "line 2: a key line without \"]\""},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=dword:1234567890\n", "line 3: bad double word"},
      // Hexadecimal digits alone: no sign, no prefix, none missing.
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=dword:+1\n", "line 3: bad double word"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=dword:0x1\n", "line 3: bad double word"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=dword:\n", "line 3: bad double word"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=hex(-1):00\n", "line 3: bad value type"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=hex:01,2g\n",
       "line 3: bad hexadecimal byte \"2g\""},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=\"open\n",
       "line 3: a quoted text without its closing quote"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=\"1\" x\n", "line 3: text after a quoted value"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=hex:01,\\\n",
       "line 3: hexadecimal data continued past the end"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=hex(2x):00\n", "line 3: bad value type"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=word:1\n", "line 3: unsupported value data"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\nstray\n", "line 3: unexpected text"},
      {"REGEDIT4\n[-HKEY_LOCAL_MACHINE]\n", "line 2: a root key cannot be deleted"},
  };
  for (const auto& c : cases) {
    auto r = ParseRegExport(c.text);
    ASSERT_NE(r.err, nullptr) << c.text;
    EXPECT_EQ(r.err->Error(), c.err) << c.text;
    EXPECT_EQ(r.tree, nullptr);
  }
}

TEST(RegExportTest, ValueKindsContinuationsAndComments) {
  auto r = ParseRegExport(
      "REGEDIT4\r\n"
      "; a comment\r\n"
      "[HKEY_LOCAL_MACHINE\\A]\r\n"
      "\"dw\"=dword:0000002a\r\n"
      "\"bin\"=hex:de,ad,\\\r\n"
      "  be,ef\r\n"
      "\"q\"=hex(b):01,00,00,00,00,00,00,00\r\n"
      "\"none\"=hex(0):\r\n"
      "\"esc\"=\"a\\\\b \\\"c\\\"\"\r\n"
      "  \"spaced\" = \"v\"  \r\n");
  ASSERT_EQ(r.err, nullptr) << r.err->Error();
  const RegExportNode* a = Key(r, "A");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->values.size(), 6u);
  EXPECT_EQ(a->Value("dw")->type, kRegDword);
  EXPECT_EQ(a->Value("dw")->data, std::string("\x2a\0\0\0", 4));
  EXPECT_EQ(a->Value("bin")->type, kRegBinary);
  EXPECT_EQ(a->Value("bin")->data, "\xde\xad\xbe\xef");
  EXPECT_EQ(a->Value("q")->type, kRegQword);
  EXPECT_EQ(a->Value("q")->data.size(), 8u);
  EXPECT_EQ(a->Value("none")->type, kRegNone);
  EXPECT_TRUE(a->Value("none")->data.empty());
  EXPECT_EQ(Text(r, "A", "esc"), "a\\b \"c\"");
  EXPECT_EQ(Text(r, "A", "spaced"), "v");
}

TEST(RegExportTest, Encodings) {
  const std::string body =
      "\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=\"\xe2\x82\xac \xf0\x9f\x98\x80\"\r\n";
  // Version 5 in UTF-16LE with its mark, and in UTF-8 with and without one.
  for (const std::string& bytes :
       {"\xff\xfe" + Utf8ToUtf16LE("Windows Registry Editor Version 5.00" + body),
        "\xef\xbb\xbfWindows Registry Editor Version 5.00" + body,
        "Windows Registry Editor Version 5.00" + body, "REGEDIT4" + body}) {
    auto r = ParseRegExport(bytes);
    ASSERT_EQ(r.err, nullptr) << r.err->Error();
    EXPECT_EQ(Text(r, "A", "v"), "\xe2\x82\xac \xf0\x9f\x98\x80");
  }
  // Version 4 in the ANSI code page, its texts in hexadecimal data too.
  auto r = ParseRegExport(
      "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=\"\x80 caf\xe9\"\r\n"
      "\"x\"=hex(2):25,80,25,00\r\n");
  ASSERT_EQ(r.err, nullptr) << r.err->Error();
  EXPECT_EQ(Text(r, "A", "v"), "\xe2\x82\xac caf\xc3\xa9");
  EXPECT_EQ(Text(r, "A", "x"), "%\xe2\x82\xac%");
  EXPECT_EQ(Key(r, "A")->Value("x")->data, Utf8ToUtf16LE("%\xe2\x82\xac%") + std::string(2, '\0'));
}

TEST(RegExportTest, LaterLinesReplaceAndDelete) {
  auto r = ParseRegExport(
      "REGEDIT4\n"
      "[HKEY_LOCAL_MACHINE\\A]\n\"first\"=\"1\"\n\"second\"=\"2\"\n\"third\"=\"3\"\n"
      "[HKEY_LOCAL_MACHINE\\A\\B\\C]\n\"deep\"=\"x\"\n"
      "[HKEY_LOCAL_MACHINE\\A\\D]\n"
      "[hkey_local_machine\\a]\n\"FIRST\"=\"one\"\n\"second\"=-\n"
      "[-HKEY_LOCAL_MACHINE\\A\\B]\n\"ignored\"=\"in a deleted key\"\n"
      "[-HKEY_LOCAL_MACHINE\\A\\Nothing\\Here]\n");
  ASSERT_EQ(r.err, nullptr) << r.err->Error();
  const RegExportNode* a = Key(r, "A");
  ASSERT_NE(a, nullptr);
  // A replaced value keeps its place and its first spelling; the file's order is kept.
  auto names = NewRegExportKey(r.tree, a)->ValueNames(10);
  EXPECT_EQ(names.names, (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(Text(r, "A", "first"), "one");
  EXPECT_EQ(Key(r, "A\\B"), nullptr);
  EXPECT_NE(Key(r, "A\\D"), nullptr);
  auto subkeys = NewRegExportKey(r.tree, a)->SubKeyNames(10);
  EXPECT_EQ(subkeys.names, (std::vector<std::string>{"D"}));
}

TEST(RegExportTest, NamesFoldAsTheRegistryFoldsThem) {
  EXPECT_TRUE(RegNameEqual("Software", "SOFTWARE"));
  EXPECT_TRUE(RegNameEqual("Grüße", "GRÜßE"));
  EXPECT_FALSE(RegNameEqual("Grüße", "GRÜSSE"));
  EXPECT_TRUE(RegNameEqual("ΣΙΣΥΦΟΣ", "σισυφος"));
  EXPECT_TRUE(RegNameEqual("Ĺ ĳ Ÿ", "ĺ Ĳ ÿ"));
  EXPECT_TRUE(RegNameLess("ab", "AB_"));
  EXPECT_TRUE(RegNameLess("AB", "a_"));  // "_" sorts after the upper-case letters
  EXPECT_FALSE(RegNameLess("b", "A"));
}

class RegExportFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / ("regexport-" + std::to_string(std::random_device()())))
               .string();
    ASSERT_TRUE(fs::create_directory(dir_)) << dir_;
    path_ = dir_ + "/registry.reg";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& value) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        << "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=\"" << value << "\"\r\n";
  }
  std::string Read(RegExportFile& f) {
    auto [key, err] = f.Open(path_, kHKeyLocalMachine, "A");
    if (err) return "<" + err->Error() + ">";
    return key->StringValue("v").value;
  }
  std::string dir_, path_;
};

TEST_F(RegExportFileTest, ReadAgainWhenTheFileChanges) {
  RegExportFile file;
  Write("one");
  EXPECT_EQ(Read(file), "one");
  auto [open_key, err] = file.Open(path_, kHKeyLocalMachine, "A");
  ASSERT_EQ(err, nullptr);
  Write("two, longer");
  EXPECT_EQ(Read(file), "two, longer");
  // A key opened before the change keeps what it was opened on.
  EXPECT_EQ(open_key->StringValue("v").value, "one");

  std::ofstream(path_, std::ios::trunc) << "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\nbroken\n";
  EXPECT_EQ(Read(file), "<registry file " + path_ + ": line 3: unexpected text>");
  fs::remove(path_);
  EXPECT_EQ(Read(file).rfind("<unable to read the registry file " + path_ + " - err: ", 0), 0u)
      << Read(file);
}

}  // namespace
}  // namespace platform
