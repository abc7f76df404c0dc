// The agent's host functions as the shared code calls them (collector/localhost), installed by
// the agent's start-up.
#pragma once

#include <memory>

#include "agent/discovery/windows/files.h"
#include "agent/discovery/windows/registry.h"
#include "collector/localhost/localhost.h"

namespace agent::discovery::windows {

// Over the registry reader and the file reader start-up built, which outlive it.
std::shared_ptr<collector::localhost::LocalHostIF> NewLocalHost(Registry& registry, Files& files);

}  // namespace agent::discovery::windows
