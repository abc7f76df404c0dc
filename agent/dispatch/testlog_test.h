// Captures the console log for the tests of this package.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "collector/log/log.h"

namespace agent::dispatch::testing {

class CaptureWriter : public collector::log::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_.append(line);
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  int Count(const std::string& what) {
    std::string t = Text();
    int n = 0;
    for (auto p = t.find(what); p != std::string::npos; p = t.find(what, p + what.size())) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Sends every level to one capture, with debug output on.
inline std::shared_ptr<CaptureWriter> CaptureLog() {
  auto w = std::make_shared<CaptureWriter>();
  collector::log::InitLoggers(w, w, w, w);
  collector::log::SetDebug(true);
  return w;
}

}  // namespace agent::dispatch::testing
