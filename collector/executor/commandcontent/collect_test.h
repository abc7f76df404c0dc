// A taker of content for tests: the content as the taker keeps it (what came before a restart
// is dropped), and how often it was told to restart.
#pragma once

#include <string>
#include <string_view>

#include "collector/executor/commandcontent/contentstream.h"

namespace collector::executor::commandcontent {

struct Collect final : ContentSink {
  std::string text;
  int restarts = 0;
  void Write(std::string_view piece) override { text.append(piece); }
  void Restart() override {
    text.clear();
    ++restarts;
  }
};

}  // namespace collector::executor::commandcontent
