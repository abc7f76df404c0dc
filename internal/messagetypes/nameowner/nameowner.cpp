#include "internal/messagetypes/nameowner/nameowner.h"

#include "library/stringconv/stringconv.h"

namespace internal::messagetypes::nameowner {

std::string CreateNameOwner(std::string_view name, std::string_view owner) {
  std::string out(library::stringconv::TrimSpace(name));
  out += '#';
  out += library::stringconv::TrimSpace(owner);
  return out;
}

}  // namespace internal::messagetypes::nameowner
