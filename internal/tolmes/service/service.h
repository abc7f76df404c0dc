// The identity key of a service definition, as the change records and the log lines name it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace internal::tolmes::service {

// The name and the owner, each trimmed of surrounding white space, and the version in decimal,
// joined by "#".
std::string CreateServiceKey(std::string_view name, std::string_view owner, int64_t version);

}  // namespace internal::tolmes::service
