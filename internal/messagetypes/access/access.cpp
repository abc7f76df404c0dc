#include "internal/messagetypes/access/access.h"

#include "library/cidr/cidr.h"

namespace internal::messagetypes::access {
std::string GetCredentialTypeString(int64_t t) {
  switch (t) {
    case CredentialTypeUserPass:
      return "CredentialTypeUserPass";
    case CredentialTypeSSHPKI:
      return "CredentialTypeSSHPKI";
    case CredentialTypeLocal:
      return "CredentialTypeLocal";
    case CredentialTypeAWS:
      return "CredentialTypeAWS";
    case CredentialTypeSNMP:
      return "CredentialTypeSNMP";
    default:
      return "CredentialTypeUnknown";
  }
}

std::vector<std::shared_ptr<AccessConfig>> RemoveInvalidNetwork(
    std::string_view addr, const std::vector<std::shared_ptr<AccessConfig>>& accesses) {
  std::vector<std::shared_ptr<AccessConfig>> out;
  for (const auto& a : accesses) {
    if (!a) continue;
    if (a->Networks.empty() || library::cidr::InCIDR(addr, a->Networks).contained) out.push_back(a);
  }
  return out;
}

std::shared_ptr<AccessConfig> NewLocalAccessConfig(std::string_view protocol) {
  std::string_view name;
  if (protocol == "agent") {
    name = kAgentLocalName;
  } else if (protocol == "proxy" || protocol == "collector") {
    name = kCollectorLocalName;
  } else {
    return nullptr;
  }
  auto a = std::make_shared<AccessConfig>();
  a->CredentialType = CredentialTypeLocal;
  a->Name = std::string(name);
  return a;
}

}  // namespace internal::messagetypes::access
