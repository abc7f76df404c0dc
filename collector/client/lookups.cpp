#include "collector/client/lookups.h"

#include <memory>
#include <optional>
#include <string>

#include "collector/client/connclient/connclient.h"
#include "internal/tolmapi/tolmapi.h"
#include "internal/tolmvariables/variable/collector/collector.h"

namespace collector::client {

void InstallVariableLookups() {
  namespace vars = internal::tolmvariables::variable::collector;
  vars::Lookups lookups;
  lookups.client = [](const internal::tolmapi::Context& ctx,
                      const std::string& key) -> std::optional<std::string> {
    auto shell = std::dynamic_pointer_cast<connclient::ConnClientShell>(
        internal::tolmapi::GetConnClient(ctx));
    if (!shell) return std::nullopt;
    return shell->GetVar(key);
  };
  vars::SetLookups(std::move(lookups));
}

}  // namespace collector::client
