// A credential as the collector sends it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/messagetypes/pending/pending.h"
#include "library/record/record.h"

namespace internal::messagetypes::access {

using library::record::kOmitEmpty;
using pending::EncryptedString;

enum CredentialType : int64_t {
  CredentialTypeUserPass = 0,
  CredentialTypeSSHPKI = 1,
  CredentialTypeLocal = 2,
  CredentialTypeAWS = 3,
  CredentialTypeSNMP = 4,
};

// The enumerator's name; "CredentialTypeUnknown" outside 0 to 4.
std::string GetCredentialTypeString(int64_t t);

inline constexpr std::string_view kAgentLocalName = "agent-local";
inline constexpr std::string_view kCollectorLocalName = "collector-local";

struct AWSConfig {
  std::string Region;
  std::string Partition;
  std::string AccountID;
  bool operator==(const AWSConfig&) const = default;
  RECORD_FIELDS(AWSConfig, FIELD(Region), FIELD(Partition), FIELD(AccountID));
};

struct AccessConfig {
  std::string AccessID;
  access::CredentialType CredentialType = CredentialTypeUserPass;
  std::string Name;
  std::string Username;
  std::vector<std::string> Networks;
  EncryptedString Password;
  EncryptedString Privileged;
  int64_t Priority = 0;
  AWSConfig AWS;
  bool SSHShell = false;
  int64_t SNMPPort = 0;
  bool Automation = false;
  std::string KeyFile;

  std::string GetAccessName() const { return Name; }
  std::string GetAccessID() const { return AccessID; }

  bool operator==(const AccessConfig&) const = default;

  RECORD_FIELDS(AccessConfig, FIELD(AccessID, kOmitEmpty), FIELD(CredentialType),
                FIELD(Name, kOmitEmpty), FIELD(Username, kOmitEmpty), FIELD(Networks, kOmitEmpty),
                FIELD(Password), FIELD(Privileged), FIELD(Priority, kOmitEmpty),
                FIELD(AWS, kOmitEmpty), FIELD(SSHShell, kOmitEmpty), FIELD(SNMPPort, kOmitEmpty),
                FIELD(Automation, kOmitEmpty), FIELD(KeyFile, kOmitEmpty));
};

// The credentials without networks, and those with a network that holds addr, in order. A
// network that does not parse ends the test for that credential and drops it.
std::vector<std::shared_ptr<AccessConfig>> RemoveInvalidNetwork(
    std::string_view addr, const std::vector<std::shared_ptr<AccessConfig>>& accesses);

// The credential of a device reached without remote login; null for other protocols.
std::shared_ptr<AccessConfig> NewLocalAccessConfig(std::string_view protocol);

}  // namespace internal::messagetypes::access
