#include "internal/messagetypes/nameowner/nameowner.h"

namespace internal::messagetypes::nameowner {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string CreateNameOwner(std::string_view name, std::string_view owner) {
  std::string out(TrimSpace(name));
  out += '#';
  out += TrimSpace(owner);
  return out;
}

}  // namespace internal::messagetypes::nameowner
