#include "agent/main/agent.h"
#include "collector/cache/datacache.h"

int main(int argc, char** argv) {
  agent::main::SetCacheHooks({
      [](const internal::tolmapi::Context& ctx) { collector::cache::Initialize(ctx); },
      [] { return collector::cache::SaveCache(internal::tolmapi::Context()); },
  });
  return agent::main::Main(argc, argv);
}
