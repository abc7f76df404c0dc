// The formatter and the command line against Go's fmt and flag packages: the reference program
// prints a table of cases (fixed ones for every verb and flag, the classes of departures found
// before as named rows, random floats, integers and texts) with Go's result, and each row is
// formatted here and compared byte for byte.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <bit>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "collector/flags/flags.h"
#include "library/errors/errors.h"
#include "library/format/format.h"
#include "library/record/record.h"
#include "tools/testenv/testenv.h"

namespace tools::fmtref {
namespace {

namespace fmt = library::format;
namespace errors = library::errors;

struct Rec {
  static constexpr std::string_view kTypeName = "main.Rec";
  std::string Name;
  long long Count = 0;
  RECORD_FIELDS(Rec, FIELD(Name), FIELD(Count));
};

std::string RunReference(const std::string& arg) {
  std::string out;
  FILE* p = popen((std::string(FMTREF_BIN) + " " + arg).c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << arg;
  return out;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.emplace_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

double F64(const std::string& h) { return std::bit_cast<double>(std::stoull(h, nullptr, 16)); }

using Value =
    std::variant<std::nullptr_t, errors::ErrMsg, errors::PlainErr, long long, signed char, short,
                 int, unsigned char, unsigned short, unsigned int, unsigned long long, double,
                 float, bool, std::string, std::vector<uint8_t>, std::chrono::nanoseconds,
                 std::vector<std::string>, std::vector<long long>, std::vector<double>,
                 std::map<std::string, long long>, std::map<long long, std::string>, Rec,
                 std::shared_ptr<Rec>, std::vector<Rec>, std::optional<std::string>>;

Rec ParseRec(const std::string& payload, char sep) {
  const auto parts = Split(payload, sep);
  return Rec{Unhex(parts.at(0)), std::stoll(parts.at(1))};
}

// One argument from its kind:payload form (see encode in ref/main.go).
Value Parse(const std::string& token) {
  const size_t colon = token.find(':');
  const std::string kind = token.substr(0, colon);
  const std::string p = colon == std::string::npos ? "" : token.substr(colon + 1);
  const auto items = [&] { return p.empty() ? std::vector<std::string>{} : Split(p, ','); };
  if (kind == "nil") return nullptr;
  if (kind == "enil") return errors::ErrMsg{};
  if (kind == "pnil") return std::shared_ptr<Rec>{};
  if (kind == "psnil") return std::optional<std::string>{};
  if (kind == "i") return std::stoll(p);
  if (kind == "i8") return static_cast<signed char>(std::stoi(p));
  if (kind == "i16") return static_cast<short>(std::stoi(p));
  if (kind == "i32") return std::stoi(p);
  if (kind == "u8") return static_cast<unsigned char>(std::stoul(p));
  if (kind == "u16") return static_cast<unsigned short>(std::stoul(p));
  if (kind == "u32") return static_cast<unsigned int>(std::stoul(p));
  if (kind == "u64") return std::stoull(p);
  if (kind == "f64") return F64(p);
  if (kind == "f32") return std::bit_cast<float>(static_cast<uint32_t>(std::stoul(p, nullptr, 16)));
  if (kind == "t") return p == "true";
  if (kind == "s") return Unhex(p);
  if (kind == "b") {
    const std::string s = Unhex(p);
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  if (kind == "d") return std::chrono::nanoseconds(std::stoll(p));
  if (kind == "e") return errors::New(Unhex(p));
  if (kind == "ss") {
    std::vector<std::string> v;
    for (const auto& s : items()) v.push_back(Unhex(s));
    return v;
  }
  if (kind == "is") {
    std::vector<long long> v;
    for (const auto& s : items()) v.push_back(std::stoll(s));
    return v;
  }
  if (kind == "fs") {
    std::vector<double> v;
    for (const auto& s : items()) v.push_back(F64(s));
    return v;
  }
  if (kind == "msi") {
    std::map<std::string, long long> m;
    for (const auto& s : items()) {
      const auto kv = Split(s, '=');
      m[Unhex(kv.at(0))] = std::stoll(kv.at(1));
    }
    return m;
  }
  if (kind == "mis") {
    std::map<long long, std::string> m;
    for (const auto& s : items()) {
      const auto kv = Split(s, '=');
      m[std::stoll(kv.at(0))] = Unhex(kv.at(1));
    }
    return m;
  }
  if (kind == "r") return ParseRec(p, ',');
  if (kind == "pr") return std::make_shared<Rec>(ParseRec(p, ','));
  if (kind == "rs") {
    std::vector<Rec> v;
    for (const auto& s : items()) v.push_back(ParseRec(s, '/'));
    return v;
  }
  ADD_FAILURE() << "unknown argument kind " << token;
  return nullptr;
}

// A printable form of a text for failure messages.
std::string Show(std::string_view s) { return fmt::QuoteText(s); }

struct Row {
  std::string klass;
  std::string format;
  std::string args;  // as the table gives them
  std::string want;
};

std::vector<Row> Table() {
  std::vector<Row> rows;
  std::istringstream in(RunReference("table"));
  std::string line;
  while (std::getline(in, line)) {
    const auto f = Split(line, '\t');
    if (f.size() != 4) {
      ADD_FAILURE() << "bad table line: " << line;
      continue;
    }
    rows.push_back({f[0], Unhex(f[1]), f[2], Unhex(f[3])});
  }
  return rows;
}

std::string FormatHere(const Row& row) {
  std::deque<Value> values;
  std::vector<fmt::Arg> args;
  if (!row.args.empty()) {
    for (const auto& token : Split(row.args, ' ')) values.push_back(Parse(token));
  }
  for (const Value& v : values) {
    args.push_back(std::visit([](const auto& x) { return fmt::MakeArg(x); }, v));
  }
  return fmt::Vsprintf(row.format, args);
}

// The classes of departures a first comparison found; each must be in the table.
const std::set<std::string> kClasses = {
    "nan-inf",           "plus-space",  "q-printable", "plus-q",       "sharp-q",     "hex-text",
    "prec-chars",        "width-chars", "int-prec",    "zero-v",       "q-int",       "x-float",
    "width-per-element", "nil-values",  "mistakes",    "random/float", "random/text", "random/int"};

TEST(FormatAgainstGo, EveryRowPrintsAsGoPrintsIt) {
  const std::vector<Row> rows = Table();
  ASSERT_GE(rows.size(), 1000u);
  std::map<std::string, std::pair<int, int>> per_class;  // rows, mismatches
  for (const Row& row : rows) {
    auto& [count, bad] = per_class[row.klass];
    ++count;
    const std::string got = FormatHere(row);
    if (got == row.want) continue;
    // The first few mismatches of a class, with the case's inputs.
    if (++bad <= 5) {
      ADD_FAILURE() << "class " << row.klass << ": Sprintf(" << Show(row.format) << ", " << row.args
                    << ")\n   got " << Show(got) << "\n  want " << Show(row.want);
    }
  }
  for (const auto& name : kClasses) {
    EXPECT_TRUE(per_class.contains(name)) << "no rows of class " << name;
  }
  for (const auto& [name, counts] : per_class) {
    EXPECT_EQ(counts.second, 0) << "class " << name << ": " << counts.second << " of "
                                << counts.first << " rows differ";
  }
}

TEST(FormatAgainstGo, PrintableTableIsGos) {
  std::istringstream in(tools::testenv::ReadSource("library/format/isprint_table.inc"));
  std::string line, ours;
  while (std::getline(in, line)) {
    if (!line.starts_with("//")) ours += line + "\n";
  }
  EXPECT_EQ(ours, RunReference("isprint"));
}

TEST(FlagsAgainstGo, UsageIsWhatTheFlagPackagePrints) {
  collector::flags::FlagSet set("agent");
  (void)set.String("f", "agent.yml", "agent configuration file");
  (void)set.Bool("initdev", false, "Initialize with development default values");
  (void)set.String("setkeypass", "", "<private key filename> - prompt");
  (void)set.Bool("on", true, "starts on");
  (void)set.Bool("v", false, "two\nlines");
  (void)set.String("quoted", "a \"b\"\n", "a default that needs quoting");
  EXPECT_EQ(set.Usage(), "Usage of agent:\n" + RunReference("flags"));
}

}  // namespace
}  // namespace tools::fmtref
