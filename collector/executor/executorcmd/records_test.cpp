// The command records of a job run: the record of one sequence and its masking.
#include <gtest/gtest.h>

#include "collector/executor/checksum/checksum.h"
#include "collector/executor/executorcmd/cmdseq.h"
#include "collector/log/capture_test.h"
#include "internal/messagetypes/access/access.h"
#include "internal/tolmapi/tolmapi.h"

namespace collector::executor::executorcmd {
namespace {

namespace api = internal::tolmapi;
using namespace std::chrono_literals;
using checksum::CreateChecksum;

JobConfigData Job(std::string type) {
  JobConfigData job;
  job.Type = std::move(type);
  job.Service = std::make_shared<internal::messagetypes::service::ServiceConfig>();
  job.Service->Name = "svc";
  job.Service->Owner = "owner";
  job.Service->Version = 4;
  job.Service->Alias = "alias";
  job.Device = std::make_shared<internal::messagetypes::device::DeviceConfig>();
  job.Device->Addr = "10.1.1.1";
  job.Device->CollectorID = "coll";
  job.Device->AliasID = "aid";
  job.Device->MergeID = "mid";
  job.Device->ContainerID = "cid";
  job.Device->ContainerImage = "img";
  job.Device->ContainerName = "cname";
  job.Access = std::make_shared<internal::messagetypes::access::AccessConfig>();
  job.Access->Password = library::encryption::EncryptedString(std::string("pw-123"));
  return job;
}

TEST(GetCommandDataTest, FieldsCountsAndChecksums) {
  auto log = collector::log::CaptureAllLevels();
  const auto job = Job("monitor");
  const std::string content = "a b\ncd";  // one blank, one line feed; the last line has none
  auto r =
      GetCommandData({}, "success", "res", job, "show x", true, content, "", {"t1"}, "ops", 3s);
  const auto& g = r.G();
  EXPECT_EQ(g.Status, "success");
  EXPECT_EQ(g.Resource, "res");
  EXPECT_EQ(g.ServiceName, "svc");
  EXPECT_EQ(g.ServiceOwner, "owner");
  EXPECT_EQ(g.ServiceVersion, 4);
  EXPECT_EQ(g.ServiceAlias, "alias");
  EXPECT_EQ(g.RetentionType, "ops");
  EXPECT_EQ(g.Address, "10.1.1.1");
  EXPECT_EQ(std::string(g.AliasID), "aid");
  EXPECT_EQ(std::string(g.MergeID), "mid");
  EXPECT_EQ(g.ContainerID, "cid");
  EXPECT_EQ(g.ContainerImage, "img");
  EXPECT_EQ(g.ContainerName, "cname");
  EXPECT_EQ(g.Attribution, std::vector<std::string>{"t1"});
  EXPECT_EQ(g.Size, 6);
  EXPECT_EQ(r.Lines, 1);
  EXPECT_EQ(r.Spaces, 1);
  EXPECT_EQ(g.Checksum, CreateChecksum(content));
  EXPECT_EQ(r.I().ChecksumMasked, g.Checksum);
  EXPECT_EQ(r.I().CollectorID, "coll");
  EXPECT_EQ(r.I().CommandLine, "show x");
  EXPECT_TRUE(r.I().Sudo);
  EXPECT_EQ(r.I().CollectionDuration, 3s);
  EXPECT_EQ(r.GetContent(), content);
  EXPECT_FALSE(g.Timestamp.IsZero());
  EXPECT_EQ(r.ChangeData.Raw, "");

  // A raw output equal to the content is stored as the marker.
  r = GetCommandData({}, "success", "res", job, "", false, content, content, {}, "", 0s);
  EXPECT_EQ(r.ChangeData.Raw, "sameascontent");
}

TEST(GetCommandDataTest, SecretsAreMaskedAfterTheChecksumIsTaken) {
  auto log = collector::log::CaptureAllLevels();
  const auto job = Job("testcommand");
  const Context ctx = api::WithEncryptedStrings({}, {"tok-9"});
  const std::string content = "password pw-123 token tok-9";
  const std::string raw = "$ show\r\npassword pw-123 token tok-9\r\n";
  auto r = GetCommandData(ctx, "success", "res tok-9", job, "login tok-9", false, content, raw, {},
                          "", 0s);
  EXPECT_EQ(r.GetContent(), "password ****** token ********");
  EXPECT_EQ(r.G().Checksum, CreateChecksum(content));
  EXPECT_EQ(r.I().ChecksumMasked, CreateChecksum(r.GetContent()));
  EXPECT_NE(r.I().ChecksumMasked, r.G().Checksum);
  EXPECT_EQ(r.G().Size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(r.I().CommandLine, "login ********");
  EXPECT_EQ(r.G().Resource, "res ********");
  // The raw output of a test job is masked like its content.
  EXPECT_EQ(r.ChangeData.Raw, "$ show\r\npassword ****** token ********\r\n");
}

TEST(CmdSeqContextTest, CopiesParametersAndKeepsDistinctAttribution) {
  auto c = NewCmdSeqContext();
  EXPECT_TRUE(c->Name.empty());
  EXPECT_EQ(c->Pos, 0);
  c->Name = "seq";
  c->Pos = 3;
  c->SetParams(nullptr);
  const std::map<std::string, std::string> more{{"a", "1"}, {"b", "2"}};
  c->SetParams(&more);
  c->AppendAttribution("x");
  c->AppendAttribution("y");
  c->AppendAttribution("x");
  c->PrevContent = "prev";
  EXPECT_EQ(c->Attribution, (std::vector<std::string>{"x", "y"}));
  auto n = c->NewContext();
  EXPECT_EQ(n->Name, "seq");
  EXPECT_EQ(n->Pos, 3);
  EXPECT_EQ(n->Params, more);
  EXPECT_TRUE(n->Attribution.empty());
  EXPECT_TRUE(n->PrevContent.empty());
  n->Params["a"] = "changed";
  EXPECT_EQ(c->Params.at("a"), "1") << "a copy";
  c->SetParams(nullptr);
  EXPECT_TRUE(c->Params.empty());
}

}  // namespace
}  // namespace collector::executor::executorcmd
