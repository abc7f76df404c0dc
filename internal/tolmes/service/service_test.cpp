#include "internal/tolmes/service/service.h"

#include <gtest/gtest.h>

namespace internal::tolmes::service {
namespace {

TEST(CreateServiceKeyTest, TrimsNameAndOwner) {
  const struct {
    std::string name, owner;
    int64_t version;
    std::string key;
  } cases[] = {
      {"name ", "owner", 3, "name#owner#3"},
      {"\t web app\n", " ops ", 0, "web app#ops#0"},
      {"", "", -2, "##-2"},
      {"a#b", "c", 12, "a#b#c#12"},  // the parts are not escaped
  };
  for (const auto& c : cases) EXPECT_EQ(CreateServiceKey(c.name, c.owner, c.version), c.key);
}

}  // namespace
}  // namespace internal::tolmes::service
