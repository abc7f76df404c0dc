#include "internal/tolmlog/logdatamap/logdatamap.h"

#include <gtest/gtest.h>

#include <limits>

namespace internal::tolmlog::logdatamap {
namespace {

using library::clock::Duration;
using namespace std::chrono_literals;

TEST(LogDataMapTest, AppendDurationKeepsAList) {
  library::clock::FakeClock clk;
  library::clock::SetDefault(&clk);
  const auto start = clk.Now();
  LogDataMap m{{"other", std::string("x")}, {"elapsed", 5}};
  clk.Advance(2s);
  m.AppendDuration("elapsed", start);  // held an int: starts a new list
  clk.Advance(1s);
  m.AppendDuration("elapsed", start);
  m.AppendDuration("new", start);
  library::clock::SetDefault(nullptr);
  EXPECT_EQ(std::any_cast<std::vector<Duration>>(m["elapsed"]), (std::vector<Duration>{2s, 3s}));
  EXPECT_EQ(std::any_cast<std::vector<Duration>>(m["new"]), (std::vector<Duration>{3s}));
}

TEST(LogDataMapTest, JSONOfEachKind) {
  LogDataMap nested{{"n", true}};
  LogDataMap m{
      {"text", std::string("a\"b")},
      {"chars", "c"},
      {"flag", false},
      {"int", 7},
      {"int64", int64_t{-9}},
      {"uint64", uint64_t{18446744073709551615ull}},
      {"float", 1.5},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"dur", Duration(1500ms)},
      {"durs", std::vector<Duration>{1ns, 2ns}},
      {"time", library::clock::Time::FromUnix(1710000000, 5)},
      {"list", std::vector<std::string>{"x", "y"}},
      {"map", std::map<std::string, std::string>{{"k", "v"}}},
      {"nested", nested},
      {"empty", std::any()},
      {"odd", std::pair<int, int>(1, 2)},
  };
  std::string out;
  m.AppendJSON(out);
  EXPECT_EQ(out,
            R"({"chars":"c","dur":1500000000,"durs":[1,2],"empty":null,"flag":false,"float":1.5,)"
            R"("int":7,"int64":-9,"list":["x","y"],"map":{"k":"v"},"nan":null,"nested":{"n":true},)"
            R"("odd":"unsupported value","text":"a\"b","time":"2024-03-09T16:00:00.000000005Z",)"
            R"("uint64":18446744073709551615})");
}

TEST(LogDataMapTest, MapTextsReachesEveryText) {
  LogDataMap m{{"a", std::string("secret")},
               {"b", "secret"},
               {"c", std::vector<std::string>{"secret", "ok"}},
               {"d", std::map<std::string, std::string>{{"secret", "secret"}}},
               {"e", LogDataMap{{"f", std::string("secret")}}},
               {"n", 3}};
  LogDataMap out = m.MapTexts([](const std::string& s) { return s == "secret" ? "***" : s; });
  std::string json;
  out.AppendJSON(json);
  EXPECT_EQ(json,
            R"({"a":"***","b":"***","c":["***","ok"],"d":{"secret":"***"},"e":{"f":"***"},"n":3})");
}

}  // namespace
}  // namespace internal::tolmlog::logdatamap
