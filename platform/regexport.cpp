#include "platform/regexport.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "library/errors/errors.h"
#include "library/stringconv/integer.h"
#include "library/stringconv/stringconv.h"

namespace platform {

namespace errors = library::errors;

namespace {

constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";

// Windows-1252 for the bytes 0x80 to 0x9f; the five it leaves undefined keep their value.
constexpr std::array<uint16_t, 32> kCp1252High = {
    0x20ac, 0x0081, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008d, 0x017d, 0x008f, 0x0090, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022,
    0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0x009d, 0x017e, 0x0178};

bool ValidUtf8(std::string_view s) {
  // A round trip through UTF-16 changes an invalid sequence (into U+FFFD).
  return Utf16LEToUtf8(Utf8ToUtf16LE(s)) == s;
}

std::string AnsiToUtf8(std::string_view s) {
  if (ValidUtf8(s)) return std::string(s);
  std::string utf16;
  for (unsigned char c : s) {
    uint32_t cp = (c >= 0x80 && c <= 0x9f) ? kCp1252High[c - 0x80] : c;
    utf16.push_back(static_cast<char>(cp & 0xff));
    utf16.push_back(static_cast<char>(cp >> 8));
  }
  return Utf16LEToUtf8(utf16);
}

std::string_view TrimView(std::string_view s) { return library::stringconv::Trim(s, " \t\r\n"); }

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && RegNameEqual(s.substr(0, prefix.size()), prefix);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits a key path at "\" into its names; empty names (doubled or trailing "\") are dropped.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

class ExportKey final : public RegKey {
 public:
  ExportKey(std::shared_ptr<const RegExportTree> tree, const RegExportNode* node)
      : tree_(std::move(tree)), node_(node) {}

  RegNamesResult ValueNames(size_t n) override {
    RegNamesResult r;
    for (const auto& v : node_->values) {
      if (r.names.size() >= n) break;
      r.names.push_back(v.name);
    }
    return r;
  }

  RegNamesResult SubKeyNames(size_t n) override {
    RegNamesResult r;
    for (const auto& c : node_->children) {
      if (r.names.size() >= n) break;
      r.names.push_back(c->name);
    }
    return r;
  }

  RegTextResult StringValue(const std::string& name) override {
    const RegExportValue* v = node_->Value(name);
    if (v == nullptr) return {"", RegError(kErrFileNotFound)};
    if (v->type != kRegSz && v->type != kRegExpandSz) return {"", RegError(kErrUnsupportedType)};
    std::string text = Utf16LEToUtf8(v->data);
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return {std::move(text), nullptr};
  }

 private:
  std::shared_ptr<const RegExportTree> tree_;
  const RegExportNode* node_;
};

}  // namespace

const RegExportNode* RegExportNode::Child(std::string_view n) const {
  for (const auto& c : children) {
    if (RegNameEqual(c->name, n)) return c.get();
  }
  return nullptr;
}

const RegExportValue* RegExportNode::Value(std::string_view n) const {
  for (const auto& v : values) {
    if (RegNameEqual(v.name, n)) return &v;
  }
  return nullptr;
}

RegExportTree::RegExportTree() {
  for (const auto& [name, root] : kRegRoots) {
    auto node = std::make_unique<RegExportNode>();
    node->name = std::string(name);
    roots_.emplace_back(root, std::move(node));
  }
}
RegExportTree::RegExportTree(RegExportTree&&) noexcept = default;
RegExportTree& RegExportTree::operator=(RegExportTree&&) noexcept = default;
RegExportTree::~RegExportTree() = default;

const RegExportNode* RegExportTree::Root(RegRoot root) const {
  for (const auto& r : roots_) {
    if (r.first == root) return r.second.get();
  }
  return nullptr;
}

const RegExportNode* RegExportTree::Find(RegRoot root, std::string_view path,
                                         uint32_t* code) const {
  const RegExportNode* node = Root(root);
  if (node == nullptr) {
    *code = kErrInvalidHandle;
    return nullptr;
  }
  if (!path.empty() && path.front() == '\\') {
    *code = kErrBadPathname;
    return nullptr;
  }
  for (auto name : SplitPath(path)) {
    node = node->Child(name);
    if (node == nullptr) {
      *code = kErrFileNotFound;
      return nullptr;
    }
  }
  *code = 0;
  return node;
}

// Reads the lines of one file into a tree.
struct RegExportParser {
  RegExportTree tree;
  bool unicode = false;  // version 5: texts in hexadecimal data are UTF-16LE
  RegExportNode* key = nullptr;
  bool in_key = false;  // a key line has been read (the key may be a deleted one)
  std::vector<std::string_view> lines;
  size_t at = 0;  // index of the current line

  errors::ErrMsg Fault(std::string_view what) const {
    return errors::Errorf("line %d: %s", static_cast<int>(at + 1), std::string(what));
  }

  static RegExportNode* Root(RegExportTree& t, std::string_view name) {
    for (auto& r : t.roots_) {
      if (RegNameEqual(r.second->name, name)) return r.second.get();
    }
    return nullptr;
  }

  static RegExportNode* ChildOf(RegExportNode* node, std::string_view name, bool create) {
    auto& kids = node->children;
    auto it = std::lower_bound(kids.begin(), kids.end(), name,
                               [](const std::unique_ptr<RegExportNode>& c, std::string_view n) {
                                 return RegNameLess(c->name, n);
                               });
    if (it != kids.end() && RegNameEqual((*it)->name, name)) return it->get();
    if (!create) return nullptr;
    auto child = std::make_unique<RegExportNode>();
    child->name = std::string(name);
    return kids.insert(it, std::move(child))->get();
  }

  errors::ErrMsg KeyLine(std::string_view line) {
    const auto close = line.rfind(']');
    if (close == std::string_view::npos) return Fault("a key line without \"]\"");
    std::string_view path = line.substr(1, close - 1);
    const bool remove = !path.empty() && path.front() == '-';
    if (remove) path.remove_prefix(1);
    const auto sep = path.find('\\');
    RegExportNode* node = Root(tree, path.substr(0, sep));
    if (node == nullptr)
      return Fault("unknown root key \"" + std::string(path.substr(0, sep)) + "\"");
    auto names = SplitPath(sep == std::string_view::npos ? "" : path.substr(sep + 1));
    in_key = true;
    key = nullptr;
    if (remove) {
      if (names.empty()) return Fault("a root key cannot be deleted");
      for (size_t i = 0; i + 1 < names.size() && node != nullptr; ++i) {
        node = ChildOf(node, names[i], false);
      }
      if (node != nullptr) {
        std::erase_if(node->children, [&](const std::unique_ptr<RegExportNode>& c) {
          return RegNameEqual(c->name, names.back());
        });
      }
      return nullptr;
    }
    for (auto name : names) node = ChildOf(node, name, true);
    key = node;
    return nullptr;
  }

  // A quoted text at s[i] (the opening quote); i ends after the closing quote.
  errors::ErrMsg Quoted(std::string_view s, size_t& i, std::string& out) {
    out.clear();
    for (++i; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        ++i;
        return nullptr;
      }
      if (c == '\\' && i + 1 < s.size()) {
        char n = s[++i];
        if (n == '\\' || n == '"') {
          out.push_back(n);
        } else if (n == 'n') {
          out.push_back('\n');
        } else if (n == 'r') {
          out.push_back('\r');
        } else if (n == '0') {
          out.push_back('\0');
        } else {
          out.push_back('\\');
          out.push_back(n);
        }
        continue;
      }
      out.push_back(c);
    }
    return Fault("a quoted text without its closing quote");
  }

  // The bytes of "aa,bb,..." data, joined across lines that end with "\".
  errors::ErrMsg HexBytes(std::string_view data, std::string& out) {
    std::string joined;
    for (;;) {
      data = TrimView(data);
      if (!data.empty() && data.back() == '\\') {
        joined.append(data.substr(0, data.size() - 1));
        if (at + 1 >= lines.size()) return Fault("hexadecimal data continued past the end");
        data = lines[++at];
        continue;
      }
      joined.append(data);
      break;
    }
    out.clear();
    size_t i = 0;
    while (i < joined.size()) {
      while (i < joined.size() && (joined[i] == ' ' || joined[i] == '\t')) ++i;
      if (i >= joined.size()) break;
      size_t end = joined.find(',', i);
      std::string_view tok =
          TrimView(std::string_view(joined).substr(i, end == std::string::npos ? end : end - i));
      if (tok.empty() && end == std::string::npos) break;  // a trailing comma
      if (tok.size() != 2 || HexDigit(tok[0]) < 0 || HexDigit(tok[1]) < 0) {
        return Fault("bad hexadecimal byte \"" + std::string(tok) + "\"");
      }
      out.push_back(static_cast<char>(HexDigit(tok[0]) * 16 + HexDigit(tok[1])));
      if (end == std::string::npos) break;
      i = end + 1;
    }
    return nullptr;
  }

  errors::ErrMsg ValueLine(std::string_view line) {
    if (!in_key) return Fault("a value before any key");
    RegExportValue v;
    size_t i = 0;
    if (line[0] == '@') {
      i = 1;
    } else if (auto err = Quoted(line, i, v.name)) {
      return err;
    }
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] != '=') return Fault("a value without \"=\"");
    std::string_view data = TrimView(line.substr(i + 1));
    bool remove = false;
    if (data == "-") {
      remove = true;
    } else if (!data.empty() && data.front() == '"') {
      size_t j = 0;
      std::string text;
      if (auto err = Quoted(data, j, text)) return err;
      if (!TrimView(data.substr(j)).empty()) return Fault("text after a quoted value");
      v.type = kRegSz;
      v.data = Utf8ToUtf16LE(text);
      v.data.append(2, '\0');
    } else if (StartsWithNoCase(data, "dword:")) {
      std::string_view digits = TrimView(data.substr(6));
      if (digits.size() > 8) return Fault("bad double word");
      const auto [n, bad] = library::stringconv::ParseUint<uint32_t>(digits, 16);
      if (bad) return Fault("bad double word");
      v.type = kRegDword;
      for (int k = 0; k < 4; ++k) v.data.push_back(static_cast<char>((n >> (8 * k)) & 0xff));
    } else if (StartsWithNoCase(data, "hex")) {
      std::string_view rest = data.substr(3);
      v.type = kRegBinary;
      if (!rest.empty() && rest.front() == '(') {
        const auto close = rest.find(')');
        if (close == std::string_view::npos || close == 1 || close > 9) {
          return Fault("bad value type");
        }
        const auto [t, bad] =
            library::stringconv::ParseUint<uint32_t>(rest.substr(1, close - 1), 16);
        if (bad) return Fault("bad value type");
        v.type = t;
        rest.remove_prefix(close + 1);
      }
      if (rest.empty() || rest.front() != ':') return Fault("bad hexadecimal value");
      if (auto err = HexBytes(rest.substr(1), v.data)) return err;
      // Texts in a version 4 file are in the ANSI code page.
      if (!unicode && (v.type == kRegSz || v.type == kRegExpandSz || v.type == kRegMultiSz)) {
        v.data = Utf8ToUtf16LE(AnsiToUtf8(v.data));
      }
    } else {
      return Fault("unsupported value data");
    }
    if (key == nullptr) return nullptr;  // a value of a deleted key
    auto& vals = key->values;
    auto it = std::find_if(vals.begin(), vals.end(),
                           [&](const RegExportValue& e) { return RegNameEqual(e.name, v.name); });
    if (remove) {
      if (it != vals.end()) vals.erase(it);
    } else if (it != vals.end()) {
      it->type = v.type;
      it->data = std::move(v.data);
    } else {
      vals.push_back(std::move(v));
    }
    return nullptr;
  }

  errors::ErrMsg Parse(const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      lines.push_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    bool header = false;
    for (at = 0; at < lines.size(); ++at) {
      std::string_view line = TrimView(lines[at]);
      if (line.empty()) continue;
      if (!header) {
        if (line == kHeader5) {
          unicode = true;
        } else if (line != kHeader4) {
          return Fault("not a registry export file");
        }
        header = true;
        continue;
      }
      if (line.front() == ';') continue;
      errors::ErrMsg err;
      if (line.front() == '[') {
        err = KeyLine(line);
      } else if (line.front() == '"' || line.front() == '@') {
        err = ValueLine(line);
      } else {
        err = Fault("unexpected text");
      }
      if (err) return err;
    }
    if (!header) return errors::Error("not a registry export file");
    return nullptr;
  }
};

RegExportResult ParseRegExport(std::string_view bytes) {
  std::string text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xff &&
      static_cast<unsigned char>(bytes[1]) == 0xfe) {
    text = Utf16LEToUtf8(bytes.substr(2));
  } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xef\xbb\xbf") {
    text = std::string(bytes.substr(3));
  } else {
    text = AnsiToUtf8(bytes);
  }
  RegExportParser p;
  if (auto err = p.Parse(text)) return {nullptr, err};
  return {std::make_shared<const RegExportTree>(std::move(p.tree)), nullptr};
}

std::unique_ptr<RegKey> NewRegExportKey(std::shared_ptr<const RegExportTree> tree,
                                        const RegExportNode* node) {
  return std::make_unique<ExportKey>(std::move(tree), node);
}

RegKeyResult RegExportFile::Open(const std::string& path, RegRoot root, std::string_view key_path) {
  std::shared_ptr<const RegExportTree> tree;
  {
    std::lock_guard lock(mu_);
    std::error_code ec;
    const auto mtime = std::filesystem::last_write_time(path, ec);
    const auto size = ec ? 0 : std::filesystem::file_size(path, ec);
    if (ec) {
      return {nullptr,
              errors::Errorf("unable to read the registry file %s - err: %s", path, ec.message())};
    }
    const int64_t stamp = mtime.time_since_epoch().count();
    if (!tree_ || path != path_ || stamp != mtime_ || size != size_) {
      std::ifstream in(path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in && !in.eof()) {
        return {nullptr, errors::Errorf("unable to read the registry file %s", path)};
      }
      auto parsed = ParseRegExport(bytes);
      if (parsed.err) {
        tree_ = nullptr;
        return {nullptr, errors::Errorf("registry file %s: %s", path, parsed.err->Error())};
      }
      tree_ = std::move(parsed.tree);
      path_ = path;
      mtime_ = stamp;
      size_ = size;
    }
    tree = tree_;
  }
  uint32_t code = 0;
  const RegExportNode* node = tree->Find(root, key_path, &code);
  if (node == nullptr) return {nullptr, RegError(code)};
  return {NewRegExportKey(std::move(tree), node), nullptr};
}

}  // namespace platform
