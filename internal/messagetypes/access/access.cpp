#include "internal/messagetypes/access/access.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>

namespace internal::messagetypes::access {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// An address as 16 bytes (IPv4 in its IPv6-mapped form) and whether it is IPv4.
bool ParseAddr(const std::string& text, std::array<uint8_t, 16>* out, bool* v4) {
  in_addr a4;
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    out->fill(0);
    (*out)[10] = (*out)[11] = 0xff;
    std::memcpy(out->data() + 12, &a4, 4);
    *v4 = true;
    return true;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(out->data(), &a6, 16);
    *v4 = false;
    return true;
  }
  return false;
}

struct Network {
  std::array<uint8_t, 16> base;
  int bits;  // prefix length over the 16 bytes
};

bool ParseNetwork(std::string_view text, Network* n) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  bool v4 = false;
  if (!ParseAddr(std::string(text.substr(0, slash)), &n->base, &v4)) return false;
  const std::string_view len = text.substr(slash + 1);
  int bits = 0;
  auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (len.empty() || ec != std::errc() || p != len.data() + len.size() || len[0] == '+') {
    return false;
  }
  if (bits < 0 || bits > (v4 ? 32 : 128)) return false;
  n->bits = v4 ? bits + 96 : bits;
  return true;
}

bool Contains(const Network& n, const std::array<uint8_t, 16>& a) {
  for (int i = 0; i < n.bits; ++i) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
    if ((n.base[i / 8] & mask) != (a[i / 8] & mask)) return false;
  }
  return true;
}

// Whether addr lies in one of the networks, tried in order; false at the first network that
// does not parse.
bool InNetworks(std::string_view addr, const std::vector<std::string>& networks) {
  std::array<uint8_t, 16> a{};
  bool v4 = false;
  const bool addr_ok = ParseAddr(std::string(addr), &a, &v4);
  for (const auto& text : networks) {
    Network n{};
    if (!ParseNetwork(Trim(text), &n)) return false;
    if (addr_ok && Contains(n, a)) return true;
  }
  return false;
}

}  // namespace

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
    if (a->Networks.empty() || InNetworks(addr, a->Networks)) out.push_back(a);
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
