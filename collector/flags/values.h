// The values of the process's shared command-line options, as parsed.
#pragma once

#include <string>

namespace collector::flags {

// "v": print the build values and end.
bool Version();
// "initdev": debug output of the console log on.
bool InitDev();
// "nodnsjobs": DNS repeat jobs are not run.
bool NoDNSJobs();
// "listkeypass", "setkeypass", "removekeypass": private-key passphrase commands of the
// collector service type.
bool ListKeyPass();
std::string SetKeyPass();
std::string RemoveKeyPass();

}  // namespace collector::flags
