// The host layer on Windows.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace platform {

std::shared_ptr<HostIF> NewWindowsHost();

// How long the access-listing program may run.
inline constexpr std::chrono::milliseconds kListAccessLimit{120000};
// How long the socket-table program may run.
inline constexpr std::chrono::milliseconds kSocketTableLimit{120000};

// An argument as the C runtime's command-line parser reads it back unchanged.
using process::QuoteArg;

// Runs the program (a full path) with the arguments directly, no command interpreter between,
// standard input empty; its standard output and error together. It is ended at the limit.
TextResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit);

}  // namespace platform
