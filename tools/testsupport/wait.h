// Waiting in tests. A test waits on an event (a condition variable, a latch, a channel, a
// peer's line) or moves an injectable clock; PollUntil is for what only real time can show,
// such as the state of another process or of files it writes.
#pragma once

#include <chrono>
#include <functional>

namespace tools::testsupport {

// Checks cond every few milliseconds until it holds or limit has passed; whether it holds.
[[nodiscard]] bool PollUntil(const std::function<bool()>& cond,
                             std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace tools::testsupport
