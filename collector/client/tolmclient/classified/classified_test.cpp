#include "collector/client/tolmclient/classified/classified.h"

#include <gtest/gtest.h>

namespace collector::client::tolmclient::classified {
namespace {

std::shared_ptr<internal::messagetypes::changeservice::ChangeData> Change(const std::string& r) {
  auto cd = std::make_shared<internal::messagetypes::changeservice::ChangeData>();
  cd->Gateway().Resource = r;
  return cd;
}

TEST(DiscardClassifiedResourcesTest, DropsEveryRecordNamingThePassphraseFile) {
  EXPECT_TRUE(DiscardClassifiedResources({}).empty());
  ChangeList in = {Change("/etc/hosts"), Change("C:\\agent\\collector.bin"),
                   Change("/opt/old-collector.bin.bak"), Change("/etc/passwd")};
  auto out = DiscardClassifiedResources(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->Gateway().Resource, "/etc/hosts");
  EXPECT_EQ(out[1]->Gateway().Resource, "/etc/passwd");
}

}  // namespace
}  // namespace collector::client::tolmclient::classified
