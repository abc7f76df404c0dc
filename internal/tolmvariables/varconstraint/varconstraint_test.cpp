#include "internal/tolmvariables/varconstraint/varconstraint.h"

#include <gtest/gtest.h>

namespace internal::tolmvariables::varconstraint {
namespace {

TEST(VarConstraintTest, MatchTable) {
  struct Case {
    std::string type, value, v;
    bool want;
  } cases[] = {
      {"gt", "9", "10", true},
      {"gt", "9.75", "10.5", true},
      {"gt", "a", "b", true},
      {"lt", "9", "10", false},
      {"gte", "10", "10", true},
      {"lte", "1.2.3", "1.2.10", false},
      {"equal", "2", "02", true},
      {"equal", "abc", "abc", true},
      {"equal", "1.2", "1.2-1", false},
      {"notequal", "1.2", "1.2-1", true},
      {"vgte", "1.9", "1.10", true},
      {"vlt", "1.2.1", "1.2", true},
      {"vgt", "2.0-alpha", "2.0-beta", true},
      {"vgt", "1.0", "none", false},
      {"vgte", "1.2", "1.2-1", true},
      {"vlte", "v1.2 (build 7)", "v1.2 (build 7)", true},
      {"oneof", "1, 2 ,3", "2", true},
      {"oneof", "1, 2 ,3", "2.0", true},
      {"oneof", "1, 2 ,3", "4", false},
      {"oneof", "a,b", "b", true},
      {"notoneof", "1, 2 ,3", "2", false},
      {"notoneof", "1, 2 ,3", "4", true},
      {"between", "10,20", "10", true},
      {"between", "10,20", "15", true},
      {"between", "10,20", "20", true},
      {"between", "10,20", "21", false},
      {"between", "1.0,2.0", "1.5", true},
      {"between", "1.2.0,1.3.0", "1.2.7", true},
      {"between", "b,d", "c", true},
      {"between", "10,20,30", "15", false},
      {"notbetween", "10,20", "21", true},
      {"incidr", "192.168.0.0/16, 10.0.0.0/8", "10.1.2.3", true},
      {"incidr", "192.168.0.0/16, 10.0.0.0/8", "not an address", false},
      {"incidr", "bad, 10.0.0.0/8", "10.1.2.3", false},
      {"notincidr", "10.0.0.0/8", "11.0.0.1", true},
      {"regex", "^err(or)?", "error: x", true},
      {"regex", "a(", "a(", false},
      {"regex", "", "x", false},
      {"notregex", "a(", "a(", true},
      {"notregex", "^ok", "ok", false},
      {"prefix", "ab", "abc", true},
      {"notprefix", "ab", "abc", false},
      {"suffix", "bc", "abc", true},
      {"notsuffix", "bc", "abc", false},
      {"contains", "b", "abc", true},
      {"notcontains", "x", "abc", true},
      {"empty", "", "", true},
      {"empty", "", "x", false},
      {"notempty", "", "x", true},
      {"forcetrue", "", "x", true},
      {"forcefalse", "", "x", false},
      {"nosuchtype", "x", "x", false},
  };
  for (const auto& c : cases) {
    VarConstraint vc{"n", c.type, c.value};
    EXPECT_EQ(vc.Match(c.v), c.want) << c.type << " " << c.value << " against " << c.v;
  }
}

TEST(VarConstraintTest, GetValuesAndStartEnd) {
  VarConstraint list{"n", "oneof", " a, ,b "};
  EXPECT_EQ(list.GetValues(), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE((VarConstraint{"n", "gt", "a,b"}).GetValues().empty());
  EXPECT_EQ((VarConstraint{"n", "between", " 1 , 5"}).GetStartEnd(),
            (std::pair<std::string, std::string>{"1", "5"}));
  EXPECT_EQ((VarConstraint{"n", "between", "1,2,3"}).GetStartEnd(),
            (std::pair<std::string, std::string>{"", ""}));
}

TEST(VarConstraintTest, Validate) {
  struct Case {
    std::string type, value;
    std::set<std::string> groups;
    std::string err;  // empty: valid
  } cases[] = {
      {"between", "5", {}, "Invalid value for 'n'. Requires: <start_value>,<end_value>"},
      {"between", "1,5", {}, ""},
      {"gt", "", {}, "Missing value for 'n'"},
      {"oneof",
       "  ",
       {},
       "Missing value for 'n'. Requires comma separated list: <valueA>,<valueB>,..."},
      {"regex", "", {}, "Invalid value for 'n'. Requires valid regex"},
      {"regex", "a(", {}, "Invalid value for 'n'. Requires valid regex"},
      {"incidr",
       "10.0.0.0/8, x",
       {},
       "Invalid value for 'n'. Requires CIDR network address e.g. 192.168.1.0/24"},
      {"incidr", "10.0.0.0/8, fd00::/8", {}, ""},
      {"equal", "1", {"other"}, "Capture Group Name 'n' not defined"},
      {"equal", "1", {"n"}, ""},
      {"contains", "", {}, ""},
  };
  for (const auto& c : cases) {
    auto err = VarConstraint{"n", c.type, c.value}.Validate(c.groups);
    if (c.err.empty()) {
      EXPECT_EQ(err, nullptr) << c.type << " " << c.value;
    } else {
      ASSERT_NE(err, nullptr) << c.type << " " << c.value;
      EXPECT_EQ(err->Error(), c.err);
      EXPECT_EQ(err->UIMsg(), c.err);
    }
  }
}

}  // namespace
}  // namespace internal::tolmvariables::varconstraint
