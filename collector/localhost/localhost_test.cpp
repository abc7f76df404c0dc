#include "collector/localhost/localhost.h"

#include <gtest/gtest.h>

namespace collector::localhost {
namespace {

TEST(LocalHostTest, UntilInstalledEveryCallSaysSo) {
  auto host = Get();
  auto err = host->ExecuteLocalRegistry({}, JobConfigData{});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), kNotInstalled);

  ResultQueue results(1);
  host->GetRegValidation({}, nullptr, results, "agent", MsgRegValidation{});
  auto got = results.TryReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->GetError()->Error(), kNotInstalled);
  EXPECT_FALSE(results.TryReceive());

  FileDataMap files;
  EXPECT_TRUE(host->GetLocalFindFile({}, {"C:\\x"}, JobConfigData{}).empty());
  EXPECT_EQ(host->GetLocalFileDetail({}, files, {"C:\\x"}, JobConfigData{})->Error(),
            kNotInstalled);
  EXPECT_EQ(host->GetLocalFileChecksumAndContent({}, files, {})->Error(), kNotInstalled);
  host->GetFileValidation({}, nullptr, results, "agent", MsgFileValidation{});
  got = results.TryReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->GetError()->Error(), kNotInstalled);
  host->GetCommandValidation({}, nullptr, results, "agent", MsgCommandValidation{});
  got = results.TryReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->GetError()->Error(), kNotInstalled);
  AbortQueue abort(1);
  host->GetPlatformValidation({}, nullptr, results, abort, "agent", 0);
  auto aborted = abort.TryReceive();
  ASSERT_TRUE(aborted);
  EXPECT_EQ((*aborted)->Error(), kNotInstalled);
  EXPECT_FALSE(results.TryReceive());

  class Installed : public LocalHostIF {
   public:
    ErrMsg ExecuteLocalRegistry(const Context&, const JobConfigData&) override { return nullptr; }
  };
  auto old = Set(std::make_shared<Installed>());
  EXPECT_EQ(Get()->ExecuteLocalRegistry({}, JobConfigData{}), nullptr);
  Set(old);
  EXPECT_NE(Get()->ExecuteLocalRegistry({}, JobConfigData{}), nullptr);
}

}  // namespace
}  // namespace collector::localhost
