#include "collector/flags/values.h"

#include "collector/flags/state.h"

namespace collector::flags {

bool Version() { return detail::Values().version.load(); }
bool InitDev() { return detail::Values().init_dev.load(); }
bool NoDNSJobs() { return detail::Values().no_dns_jobs.load(); }
bool ListKeyPass() { return detail::Values().list_key_pass.load(); }
std::string SetKeyPass() { return detail::Values().Text(detail::Values().set_key_pass); }
std::string RemoveKeyPass() { return detail::Values().Text(detail::Values().remove_key_pass); }

}  // namespace collector::flags
