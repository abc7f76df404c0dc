#include "collector/executor/executorautomation/secrets.h"

#include <algorithm>

#include "collector/config/encrypt/encrypt.h"
#include "internal/messagetypes/access/access.h"
#include "internal/tolmapi/tolmapi.h"

namespace collector::executor::executorautomation {

namespace api = internal::tolmapi;

std::string Decrypt(const library::encryption::EncryptedString& v) {
  if (!v.IsEncrypted()) return v.String();
  const auto state = collector::config::encrypt::Current();
  return v.Decrypt(state->cipher, state->apikey);
}

api::Context AddSecrets(const api::Context& ctx, const std::vector<std::string>& more) {
  auto secrets = api::GetEncryptedStrings(ctx);
  bool added = false;
  for (const auto& s : more) {
    if (s.empty() || std::find(secrets.begin(), secrets.end(), s) != secrets.end()) continue;
    secrets.push_back(s);
    added = true;
  }
  return added ? api::WithEncryptedStrings(ctx, secrets) : ctx;
}

api::Context WithCredentialSecrets(const api::Context& ctx) {
  auto access = api::GetAccess<internal::messagetypes::access::AccessConfig>(ctx);
  if (!access) return ctx;
  return AddSecrets(ctx, {Decrypt(access->Password), Decrypt(access->Privileged)});
}

}  // namespace collector::executor::executorautomation
