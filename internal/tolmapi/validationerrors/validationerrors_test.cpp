#include "internal/tolmapi/validationerrors/validationerrors.h"

#include <gtest/gtest.h>

#include "internal/messagetypes/document/document.h"

namespace internal::tolmapi::validationerrors {
namespace {

TEST(ValidationErrorsTest, TopLevelEntries) {
  struct Case {
    const char* name;
    void (*op)(ValidationErrors&);
    std::string key, help, level;
  } cases[] = {
      {"error", [](ValidationErrors& v) { v.Error("Name"); }, "Name", "Please provide Name",
       "error"},
      {"error without field", [](ValidationErrors& v) { v.Error(""); }, "err", "Please provide err",
       "error"},
      {"warn without field", [](ValidationErrors& v) { v.Warn(""); }, "", "Please provide ",
       "warn"},
      {"error message", [](ValidationErrors& v) { v.ErrorMsg("", "bad %v of %d", "port", 3); },
       "err", "bad port of 3", "error"},
      {"warn message", [](ValidationErrors& v) { v.WarnMsg("", "%q", "x"); }, "", "\"x\"", "warn"},
      {"info message", [](ValidationErrors& v) { v.InfoMsg("Host", "resolved"); }, "Host",
       "resolved", "info"},
  };
  for (const auto& c : cases) {
    ValidationErrors v;
    c.op(v);
    ASSERT_EQ(v.size(), 1u) << c.name;
    ASSERT_TRUE(v.contains(c.key)) << c.name;
    EXPECT_EQ(v[c.key].Help_.Help, c.help) << c.name;
    EXPECT_EQ(v[c.key].Help_.Level, c.level) << c.name;
    EXPECT_EQ(v.HasErrors(), c.level == "error") << c.name;
  }
}

TEST(ValidationErrorsTest, RowMessagesShareTheirRowAndIndex) {
  ValidationErrors v;
  v.RowWarnMsg("Ports", 2, "Port", "%v is not a port", "x");
  v.RowWarnMsg("Ports", 2, "Proto", "unknown");
  v.RowWarnMsg("Ports", 5, "Port", "missing");
  v.RowInfoMsg("Hosts", 0, "Name", "resolved");
  const ValidationError& ports = v["Ports"];
  EXPECT_EQ(ports.Help_.Help, "row warning");
  EXPECT_EQ(ports.Help_.Level, "warn");
  ASSERT_EQ(ports.RowErrors.size(), 2u);
  EXPECT_EQ(ports.RowErrors[0].Row, 2);
  EXPECT_EQ(ports.RowErrors[0].Fields.size(), 2u);
  EXPECT_EQ(ports.RowErrors[0].Fields.at("Port").Help_.Help, "x is not a port");
  EXPECT_EQ(ports.RowErrors[0].Fields.at("Port").Help_.Level, "warn");
  EXPECT_EQ(ports.RowErrorsIndex, (std::vector<int64_t>{2, 5}));
  EXPECT_EQ(v["Hosts"].Help_.Help, "row info");
  EXPECT_EQ(v["Hosts"].Help_.Level, "info");
  EXPECT_EQ(v["Hosts"].RowErrors[0].Fields.at("Name").Help_.Level, "info");
  // A top-level entry keeps its own help when rows are added under it.
  v.WarnMsg("Table", "check the rows");
  v.RowWarnMsg("Table", 1, "A", "bad");
  EXPECT_EQ(v["Table"].Help_.Help, "check the rows");
  EXPECT_EQ(v["Table"].RowErrors.size(), 1u);
}

TEST(ValidationErrorsTest, RowErrorAlongAPath) {
  ValidationErrors v;
  v.RowErrorMsg({}, "Name", "ignored");
  EXPECT_TRUE(v.empty());

  v.RowErrorMsg({{"Interfaces", 1}, {"Addresses", 3}}, "IP", "%v is no address", "300.1.1.1");
  const ValidationError& top = v["Interfaces"];
  EXPECT_EQ(top.Help_.Help, "row error");
  EXPECT_EQ(top.Help_.Level, "error");
  ASSERT_EQ(top.RowErrors.size(), 1u);
  EXPECT_EQ(top.RowErrors[0].Row, 1);
  EXPECT_EQ(top.RowErrorsIndex, (std::vector<int64_t>{1}));
  const ValidationErrors& inner = top.RowErrors[0].Fields;
  ASSERT_EQ(inner.size(), 1u);
  const ValidationError& addresses = inner.at("Addresses");
  EXPECT_EQ(addresses.Help_.Help, "row error");
  ASSERT_EQ(addresses.RowErrors.size(), 1u);
  EXPECT_EQ(addresses.RowErrors[0].Row, 3);
  EXPECT_EQ(addresses.RowErrors[0].Fields.at("IP").Help_.Help, "300.1.1.1 is no address");
  EXPECT_FALSE(addresses.RowErrors[0].Fields.contains("Addresses"));
  // The top-level entry is at error level itself.
  EXPECT_TRUE(v.HasErrors());

  // A second message on the same path reuses every row on the way down.
  v.RowErrorMsg({{"Interfaces", 1}, {"Addresses", 3}}, "Mask", "bad");
  EXPECT_EQ(v["Interfaces"].RowErrors.size(), 1u);
  EXPECT_EQ(v["Interfaces"].RowErrors[0].Fields.at("Addresses").RowErrors[0].Fields.size(), 2u);
}

TEST(ValidationErrorsTest, HasErrorsLooksAtTopLevelOnly) {
  ValidationErrors v;
  v.RowWarnMsg("Ports", 0, "Port", "x");
  v.at("Ports").RowErrors[0].Fields.Error("Port");
  EXPECT_FALSE(v.HasErrors());
}

TEST(ValidationErrorsTest, TopLevelMessageReplacesRows) {
  ValidationErrors v;
  v.RowWarnMsg("Ports", 0, "Port", "x");
  v.Error("Ports");
  EXPECT_TRUE(v["Ports"].RowErrors.empty());
  EXPECT_TRUE(v["Ports"].RowErrorsIndex.empty());
  EXPECT_EQ(v["Ports"].Help_.Help, "Please provide Ports");
}

TEST(ValidationErrorsTest, TextForm) {
  ValidationErrors v;
  v.Error("Name");
  v.RowWarnMsg("Ports", 2, "A", "first");
  v.RowWarnMsg("Ports", 2, "B", "second");
  v.RowWarnMsg("Ports", 4, "A", "third");
  v.RowErrorMsg({{"Ports", 4}, {"Deep", 0}}, "X", "not printed");
  EXPECT_EQ(v.String(),
            "Name: Please provide Name\n"
            "Ports: row warning\n"
            "  first,   second, \n"
            "  third,   row error, \n");
}

TEST(ValidationErrorsTest, DocumentForm) {
  ValidationErrors v;
  v.Error("Name");
  v.RowWarnMsg("Ports", 2, "Port", "bad");
  EXPECT_EQ(messagetypes::document::ToDocument(v["Name"]),
            R"({"Help":"Please provide Name","Level":"error"})");
  EXPECT_EQ(messagetypes::document::ToDocument(v["Ports"]),
            R"({"Help":"row warning","Level":"warn","RowErrors":[{"Row":2,"Fields":)"
            R"({"Port":{"Help":"bad","Level":"warn"}}}],"RowErrorsIndex":[2]})");
}

}  // namespace
}  // namespace internal::tolmapi::validationerrors
