// A console-log writer that keeps what it is given, for tests that read the log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "collector/log/log.h"

namespace collector::log {

class CaptureWriter : public Writer {
 public:
  void Write(std::string_view line) override {
    {
      std::lock_guard lock(mu_);
      text_.append(line);
      ++writes_;
    }
    written_.notify_all();
  }
  // Waits until what has been written (since the last Take); false when that does not happen
  // within the real-time limit, which only guards a broken test from hanging.
  bool WaitFor(const std::string& what,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return WaitCount(what, 1, limit);
  }
  // All that was written so far.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // All that was written since the last Take.
  std::string Take() {
    std::lock_guard lock(mu_);
    return std::exchange(text_, {});
  }
  // How many writes there were.
  int Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // How many times what occurs in the text.
  int Count(const std::string& what) {
    std::lock_guard lock(mu_);
    return CountLocked(what);
  }
  // Waits until what occurs at least n times; false when the time ran out first.
  bool WaitCount(const std::string& what, int n = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return written_.wait_for(lock, limit, [&] { return CountLocked(what) >= n; });
  }

 private:
  int CountLocked(const std::string& what) const {
    int n = 0;
    for (auto p = text_.find(what); p != std::string::npos; p = text_.find(what, p + what.size())) {
      ++n;
    }
    return n;
  }

  std::mutex mu_;
  std::condition_variable written_;
  std::string text_;
  int writes_ = 0;
};

// Sends every level to one capture, with debug output on.
inline std::shared_ptr<CaptureWriter> CaptureAllLevels() {
  auto w = std::make_shared<CaptureWriter>();
  InitLoggers(w, w, w, w);
  SetDebug(true);
  return w;
}

}  // namespace collector::log
