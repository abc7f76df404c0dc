// Storage of the shared option values.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace collector::flags::detail {

struct ValueStore {
  std::atomic<bool> version{false};
  std::atomic<bool> init_dev{false};
  std::atomic<bool> no_dns_jobs{false};
  std::atomic<bool> list_key_pass{false};
  std::mutex mu;  // guards the texts
  std::string set_key_pass;
  std::string remove_key_pass;

  std::string Text(const std::string& s) {
    std::lock_guard lock(mu);
    return s;
  }
};

ValueStore& Values();

}  // namespace collector::flags::detail
