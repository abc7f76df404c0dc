// Registration records of the collector service.
#pragma once

#include <string>

#include "internal/messagetypes/collectorstatus/collectorstatus.h"
#include "library/clock/time.h"
#include "library/record/record.h"

namespace internal::messagetypes::authservice {

struct RegistrationRequest {
  std::string APIKey;
  std::string MACAddress;
  std::string PrivateIP;
  std::string MergeID;
  std::string Build;
  std::string GitHash;
  collectorstatus::APIStatusType APIStatus;
  library::clock::Time LastStarted;
  library::clock::Time RegistrationAt;
  RECORD_FIELDS(RegistrationRequest, FIELD(APIKey), FIELD(MACAddress), FIELD(PrivateIP),
                FIELD(MergeID), FIELD(Build), FIELD(GitHash), FIELD(APIStatus), FIELD(LastStarted),
                FIELD(RegistrationAt));
};

struct RegistrationResponse {
  std::string Token;
  std::string Cipher;
  std::string Error;
  RECORD_FIELDS(RegistrationResponse, FIELD(Token), FIELD(Cipher), FIELD(Error));
};

struct LDAPResponse {
  std::string Token;
  std::string RequestID;
  bool Success = false;
  std::string ErrMsg;
  RECORD_FIELDS(LDAPResponse, FIELD(Token), FIELD(RequestID), FIELD(Success), FIELD(ErrMsg));
};

}  // namespace internal::messagetypes::authservice
