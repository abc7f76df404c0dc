#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/tolmes/setup/catalogue.h"
#include "tools/testenv/testenv.h"

namespace internal::tolmes::setup {
namespace {

using json = nlohmann::json;

json Golden(const std::string& name) {
  return json::parse(tools::testenv::ReadSource("internal/tolmes/setup/testdata/" + name));
}

class DefinitionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto f : {Fragment::kCommon, Fragment::kSingleShard, Fragment::kMultiShard,
                   Fragment::kAsync, Fragment::kFieldLimit}) {
      SettingsFragment(f).clear();
    }
    templates::CommunityTemplates().clear();
  }
};

TEST_F(DefinitionTest, BodiesMatchTheGoldenFiles) {
  EXPECT_EQ(json::parse(GetDefinition("profiler")), Golden("definition_default.json"));
  EXPECT_EQ(json::parse(GetDefinition("dnsalias")), Golden("definition_dnsalias.json"));
  // devicealias: seven extra keyword properties, the two address lists with an ip sub-field.
  const json device = json::parse(GetDefinition("devicealias"))["mappings"]["properties"];
  EXPECT_EQ(device.size(), 12u);
  EXPECT_TRUE(device["VirtualIPAddrs"]["fields"].contains("ip"));
  EXPECT_FALSE(device["MACAddrs"]["fields"].contains("ip"));
  // The mapping text is the members of "mappings", in order.
  EXPECT_EQ(GetMapping("profiler").rfind("\"dynamic_templates\":[", 0), 0u);
}

TEST_F(DefinitionTest, SettingsFragmentsByIndexType) {
  settings::settings_common() = R"("number_of_shards":1)";
  settings::settings_singleshard() = R"("number_of_replicas":1)";
  settings::settings_multishard() = R"("number_of_replicas":2)";
  settings::settings_async() = R"("translog":{"durability":"async"})";
  settings::settings_fieldlimit() = R"("mapping":{"total_fields":{"limit":5000}})";
  struct Case {
    const char* type;
    json settings;
  };
  const Case cases[] = {
      {"profiler",
       {{"number_of_shards", 1},
        {"number_of_replicas", 1},
        {"translog", {{"durability", "async"}}}}},
      {"payment", {{"number_of_shards", 1}, {"number_of_replicas", 1}}},
      {"device", {{"number_of_shards", 1}, {"number_of_replicas", 2}}},
      {"classclassifier",
       {{"number_of_shards", 1},
        {"number_of_replicas", 1},
        {"mapping", {{"total_fields", {{"limit", 5000}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const json body = json::parse(GetDefinition(c.type), nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << GetDefinition(c.type);
    EXPECT_EQ(body["settings"], c.settings);
  }
}

TEST_F(DefinitionTest, ATemplateIsReturnedAsItIs) {
  templates::CommunityTemplates()["tmpl"] = "{ \"settings\" : {} }";
  EXPECT_EQ(GetDefinition("tmpl"), "{ \"settings\" : {} }");
}

}  // namespace
}  // namespace internal::tolmes::setup
