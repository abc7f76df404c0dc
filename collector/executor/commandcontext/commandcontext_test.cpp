#include "collector/executor/commandcontext/commandcontext.h"

#include <gtest/gtest.h>

#include "collector/log/capture_test.h"
#include "internal/tolmapi/tolmapi.h"

namespace collector::executor::commandcontext {
namespace {

namespace class_ = internal::messagetypes::class_;
using discovery::classifier::CollectionList;

std::shared_ptr<const Collection> Recipe(std::string name, std::string os,
                                         std::vector<class_::Precondition> conditions = {}) {
  auto c = std::make_shared<Collection>();
  c->Name = std::move(name);
  c->OsType = std::move(os);
  c->Condition.Conditions = std::move(conditions);
  return c;
}

DeviceConfig Device(std::string property) {
  DeviceConfig d;
  d.Properties[property] = "true";
  return d;
}

std::string Chosen(const Context& ctx) { return internal::tolmapi::GetCommandFunction(ctx).Name; }

TEST(GetCommandContext, ChoiceTable) {
  const auto local = GetLocalOSType();
  ASSERT_EQ(local.err, nullptr);
  const CollectionList conditioned = {
      Recipe("dist", "ignored", {{"dist", "debian", ""}}),
      Recipe("linux", "linux"),
  };
  const CollectionList capital = {Recipe("Linux", "Linux")};
  const CollectionList here = {Recipe("other", "aix"), Recipe("here", local.os_type)};
  const struct {
    const char* name;
    const CollectionList* list;
    const char* property;
    ClassifyMap classify;
    const char* want;
  } cases[] = {
      {"conditions hold",
       &conditioned,
       "sshport",
       {{"ostype", "linux"}, {"dist", "Debian"}},
       "dist"},
      {"conditions fail",
       &conditioned,
       "sshport",
       {{"ostype", "linux"}, {"dist", "rhel"}},
       "linux"},
      {"recipe written with a capital", &capital, "sshport", {{"ostype", "linux"}}, "Linux"},
      {"device written with a capital", &capital, "sshport", {{"ostype", "Linux"}}, ""},
      {"proxy: the family of this host", &here, "isproxy", {{"ostype", "aix"}}, "here"},
      {"ssh: the device's family", &here, "sshport", {{"ostype", "aix"}}, "other"},
  };
  for (const auto& c : cases) {
    const DeviceConfig d = Device(c.property);
    auto r = GetCommandContext({}, &d, c.classify, *c.list);
    EXPECT_EQ(r.err, nullptr) << c.name;
    EXPECT_EQ(Chosen(r.ctx), c.want) << c.name;
  }
  // A proxy property that reads false makes no proxy: the device's own family counts.
  DeviceConfig not_proxy;
  not_proxy.Properties = {{"isproxy", "false"}, {"sshport", "22"}};
  EXPECT_EQ(Chosen(GetCommandContext({}, &not_proxy, {{"ostype", "aix"}}, here).ctx), "other");
  auto none = GetCommandContext({}, nullptr, {{"ostype", "linux"}}, {});
  EXPECT_EQ(none.err, nullptr);
  EXPECT_EQ(none.ctx.Value("commandfunction"), nullptr);
}

TEST(GetCommandContext, AFailedTestIsLoggedAndReturnedWithALaterChoice) {
  auto log = log::CaptureAllLevels();
  const CollectionList list = {
      Recipe("bad", "", {{"ostype", "(", "regex"}}),
      Recipe("linux", "linux"),
  };
  const DeviceConfig d = Device("sshport");
  auto r = GetCommandContext({}, &d, {{"ostype", "linux"}}, list);
  ASSERT_NE(r.err, nullptr);
  EXPECT_NE(r.err->Error().find("unable to compile regex"), std::string::npos) << r.err->Error();
  EXPECT_EQ(Chosen(r.ctx), "linux");
  EXPECT_EQ(log->Count("unable to CheckPrecondition for function.Name:bad - err:"), 1);

  // A later test that runs clears it.
  const CollectionList cleared = {
      Recipe("bad", "", {{"ostype", "(", "regex"}}),
      Recipe("no", "", {{"ostype", "aix", ""}}),
      Recipe("linux", "linux"),
  };
  r = GetCommandContext({}, &d, {{"ostype", "linux"}}, cleared);
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(Chosen(r.ctx), "linux");
}

TEST(OSTypeOf, FirstFamilyContained) {
  EXPECT_EQ(OSTypeOf("Linux").os_type, "linux");
  EXPECT_EQ(OSTypeOf("windows-linux").os_type, "linux");
  EXPECT_EQ(OSTypeOf("Darwin").os_type, "darwin");
  EXPECT_NE(OSTypeOf("plan9").err, nullptr);
}

}  // namespace
}  // namespace collector::executor::commandcontext
