#include "internal/addrinit/addrinit.h"

#include "internal/addrinit/state.h"

namespace internal::addrinit {

std::string ServiceName() { return detail::Read().service_name; }
std::string ServiceID() { return detail::Read().service_id; }
std::string ServicePrivateIP() { return detail::Read().service_private_ip; }

void ResetForTest() { detail::Write(State{}); }

}  // namespace internal::addrinit
