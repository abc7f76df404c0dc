// The agent's command line: the shared options, the configuration-file option "f" and the
// version print.
#pragma once

#include <string>

namespace agent::flags {

// Defines the options, parses argv[1:] and handles "v" (prints the commit id and build stamp
// and ends with 0). A bad command line ends the process with 2, a help request with 0.
void Initialize(int argc, const char* const* argv);

// The configuration file named by "f" ("agent.yml" unless given).
std::string ConfigFile();

}  // namespace agent::flags
