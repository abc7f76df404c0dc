// The identity of a service or automation by name and owner.
#pragma once

#include <string>
#include <string_view>

namespace internal::messagetypes::nameowner {

// name and owner, each trimmed of surrounding white space, joined by "#".
std::string CreateNameOwner(std::string_view name, std::string_view owner);

}  // namespace internal::messagetypes::nameowner
