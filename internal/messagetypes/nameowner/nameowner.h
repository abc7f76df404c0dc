// The identity of a service or automation by name and owner.
#pragma once

#include <string>
#include <string_view>

namespace internal::messagetypes::nameowner {

// The text with surrounding white space removed.
std::string_view TrimSpace(std::string_view s);

// name and owner, each trimmed, joined by "#".
std::string CreateNameOwner(std::string_view name, std::string_view owner);

}  // namespace internal::messagetypes::nameowner
