#include "internal/tolmes/service/service.h"

#include "library/stringconv/stringconv.h"

namespace internal::tolmes::service {

std::string CreateServiceKey(std::string_view name, std::string_view owner, int64_t version) {
  std::string key(library::stringconv::TrimSpace(name));
  key += '#';
  key += library::stringconv::TrimSpace(owner);
  key += '#';
  key += std::to_string(version);
  return key;
}

}  // namespace internal::tolmes::service
