// The sources of variable substitution that live with the connection clients.
#pragma once

namespace collector::client {

// Installs the "client" source of variable substitution ("$client{key}"): the terminal variable
// of the context's connection client when that client is an interactive terminal. Start-up
// calls it before any job runs.
void InstallVariableLookups();

}  // namespace collector::client
