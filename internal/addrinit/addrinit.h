// The service identity of the process: its service type, outbound address and service id,
// the deployment settings of the environment, and the addresses of the product's services.
//
// Initialize sets the state once at start-up; the getters read it from any thread.
#pragma once

#include <string>

namespace internal::addrinit {

// The service type given to Initialize ("agent" in this program); empty before.
std::string ServiceName();
// "<type>-service/<address>:<port>", or without ":<port>" when the type has no port.
std::string ServiceID();
// The outbound IPv4 address; empty when it could not be found.
std::string ServicePrivateIP();

// For tests: clears the identity.
void ResetForTest();

}  // namespace internal::addrinit
