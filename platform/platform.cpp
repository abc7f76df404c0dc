#include "platform/platform.h"

#include <mutex>

#include "platform/linux_host.h"

namespace platform {
namespace {

std::mutex mu;
std::shared_ptr<HostIF>& Installed() {
  static std::shared_ptr<HostIF>* h = new std::shared_ptr<HostIF>(NewLinuxHost());
  return *h;
}

}  // namespace

std::shared_ptr<HostIF> Host() {
  std::lock_guard lock(mu);
  return Installed();
}

std::shared_ptr<HostIF> SetHost(std::shared_ptr<HostIF> host) {
  std::lock_guard lock(mu);
  auto old = Installed();
  Installed() = host ? std::move(host) : NewLinuxHost();
  return old;
}

std::string Getenv(const std::string& name) { return Host()->LookupEnv(name).value_or(""); }

std::string HardwareAddrText(const std::vector<uint8_t>& hw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < hw.size(); ++i) {
    if (i) out.push_back(':');
    out.push_back(kHex[hw[i] >> 4]);
    out.push_back(kHex[hw[i] & 0xf]);
  }
  return out;
}

}  // namespace platform
