#include "agent/main/agent.h"
#include "collector/cache/datacache.h"
#include "collector/executor/ssh/ssh.h"
#include "collector/executor/telnet/telnet.h"

int main(int argc, char** argv) {
  // The connection factory reaches devices over SSH and telnet through these connectors.
  collector::executor::ssh::InstallConnector();
  collector::executor::telnet::InstallConnector();
  agent::main::SetCacheHooks({
      [](const internal::tolmapi::Context& ctx) { collector::cache::Initialize(ctx); },
      [] { return collector::cache::SaveCache(internal::tolmapi::Context()); },
  });
  return agent::main::Main(argc, argv);
}
