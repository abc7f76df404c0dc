#include "platform/linux_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "library/runtime/readable.h"
#include "library/stringconv/stringconv.h"
#include "platform/files_linux.h"
#include "platform/hostfacts_linux.h"
#include "platform/process/stoppable.h"
#include "platform/regexport.h"

namespace platform {
namespace {

namespace errors = library::errors;

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const uint8_t* bytes = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

std::string AddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Signal delivery: the handler writes the signal number into a pipe, whose input the runtime's
// descriptor watch hands to the subscribed callbacks. The watch ends when the runtime stops;
// later signals find nobody reading and are dropped (the write end never blocks the handler).
class SignalRelay {
 public:
  static SignalRelay& Get() {
    static SignalRelay* r = new SignalRelay();  // the handlers are the process's: so is this
    return *r;
  }

  // fn runs on the descriptor watch's thread for each of the signals; it must not wait.
  errors::ErrMsg Subscribe(library::runtime::Runtime& rt, const std::vector<int>& signals,
                           std::function<void(int)> fn) {
    std::lock_guard lock(mu_);
    if (pipe_[0] < 0) {
      if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        return errors::Errorf("unable to create the signal pipe - err: %s", std::strerror(errno));
      }
      write_fd_ = pipe_[1];
    }
    // The watch's end may run at once, on this thread (the runtime has stopped).
    if (!reading_.exchange(true)) {
      auto err = library::runtime::WatchReadable(
          pipe_[0], rt.StopToken(), [this] { Relay(); }, [this] { reading_.store(false); });
      if (err && !errors::Is(err, library::runtime::ErrStopped())) {
        reading_.store(false);
        return err;
      }
    }
    for (int sig : signals) {
      struct sigaction sa {};
      sa.sa_handler = &SignalRelay::Handler;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      if (::sigaction(sig, &sa, nullptr) != 0) {
        return errors::Errorf("unable to watch signal %d - err: %s", sig, std::strerror(errno));
      }
      subscribers_[sig].push_back(fn);
    }
    return nullptr;
  }

 private:
  static void Handler(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(write_fd_, &b, 1);
    errno = saved;
  }

  // The signals that came, in order.
  void Relay() {
    unsigned char buf[64];
    for (;;) {
      const ssize_t n = ::read(pipe_[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        std::vector<std::function<void(int)>> targets;
        {
          std::lock_guard lock(mu_);
          if (auto it = subscribers_.find(buf[i]); it != subscribers_.end()) targets = it->second;
        }
        for (auto& fn : targets) fn(buf[i]);
      }
    }
  }

  std::mutex mu_;
  int pipe_[2] = {-1, -1};
  std::atomic<bool> reading_{false};
  static inline volatile int write_fd_ = -1;
  std::map<int, std::vector<std::function<void(int)>>> subscribers_;
};

class LinuxHost final : public HostIF {
 public:
  explicit LinuxHost(library::runtime::Runtime& rt) : rt_(rt) {}

  TextResult Hostname() override {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) {
      return {"", errors::Errorf("unable to get the host name - err: %s", std::strerror(errno))};
    }
    return {buf, nullptr};
  }

  InterfacesResult Interfaces() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      return {{}, errors::Error(std::string(std::strerror(errno)))};
    }
    std::map<std::string, NetInterface> by_name;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_name == nullptr) continue;
      NetInterface& nic = by_name[a->ifa_name];
      nic.name = a->ifa_name;
      nic.up = (a->ifa_flags & IFF_UP) != 0;
      nic.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      if (a->ifa_addr == nullptr) continue;
      int family = a->ifa_addr->sa_family;
      if (family == AF_PACKET) {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        nic.index = ll->sll_ifindex;
        bool all_zero = std::all_of(ll->sll_addr, ll->sll_addr + ll->sll_halen,
                                    [](uint8_t b) { return b == 0; });
        if (ll->sll_halen > 0 && !(nic.loopback && all_zero)) {
          nic.hardware_addr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
        }
      } else if (family == AF_INET || family == AF_INET6) {
        nic.addrs.push_back(AddrText(a->ifa_addr) + "/" +
                            std::to_string(PrefixLength(a->ifa_netmask)));
      }
    }
    ::freeifaddrs(list);
    std::vector<NetInterface> out;
    for (auto& [name, nic] : by_name) {
      if (nic.index == 0) nic.index = static_cast<int>(::if_nametoindex(name.c_str()));
      out.push_back(std::move(nic));
    }
    std::sort(out.begin(), out.end(),
              [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });
    return {std::move(out), nullptr};
  }

  TextResult MachineID() override {
    std::string last_error;
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
      std::ifstream in(path);
      if (!in) {
        if (last_error.empty())
          last_error = std::string("open ") + path + ": " + std::strerror(errno);
        continue;
      }
      std::stringstream ss;
      ss << in.rdbuf();
      const std::string text = ss.str();
      const std::string_view id = library::stringconv::Trim(text, " \t\r\n");
      if (id.empty()) {
        last_error = std::string(path) + " is empty";
        continue;
      }
      return {std::string(id), nullptr};
    }
    return {"", errors::Error(last_error)};
  }

  std::optional<std::string> LookupEnv(const std::string& name) override {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }

  errors::ErrMsg OnSignals(const std::vector<int>& signals,
                           std::function<void(int)> on_signal) override {
    return SignalRelay::Get().Subscribe(rt_, signals, std::move(on_signal));
  }

  // A run ends when the runtime stops: its process group is ended.
  process::SpawnResult Execute(const process::SpawnRequest& request,
                               const std::function<void()>& on_timeout) override {
    return process::ExecuteUntil(request, rt_.StopToken(), on_timeout).run;
  }

  errors::ErrMsg Start(const process::SpawnRequest& request) override {
    return process::Start(request, rt_);
  }

  RegKeyResult OpenRegKey(RegRoot root, const std::string& path, uint32_t) override {
    auto file = LookupEnv(std::string(kRegistryFileSetting));
    if (!file || file->empty()) {
      return {nullptr, errors::Errorf("no registry on this host: %s names no registry file",
                                      std::string(kRegistryFileSetting))};
    }
    return registry_.Open(*file, root, path);
  }

  FileInfoResult StatFile(const std::string& path) override { return linuxfiles::Stat(path); }
  FileOwnerResult FileOwner(const std::string& path) override { return linuxfiles::Owner(path); }
  AccountResult LookupAccount(const AccountID& id) override {
    return linuxfiles::LookupAccount(id);
  }
  TextResult ListAccess(const std::string& dir) override { return linuxfiles::ListAccess(dir); }
  std::unique_ptr<FileReader> NewFileReader() override { return linuxfiles::NewFileReader(); }
  TextResult CurrentUser() override {
    auto account = linuxfiles::LookupAccount(AccountID{std::to_string(::geteuid()), false});
    return {std::move(account.name), std::move(account.err)};
  }

  OSInfoResult OperatingSystem() override { return linuxfacts::OperatingSystem(); }
  std::vector<std::string> Environment() override { return linuxfacts::Environment(); }
  SoftwareResult InstalledSoftware() override { return linuxfacts::InstalledSoftware(); }
  ProcessesResult Processes() override { return linuxfacts::Processes(); }
  TextResult SocketTable() override { return linuxfacts::SocketTable(); }

 private:
  library::runtime::Runtime& rt_;
  RegExportFile registry_;
};

}  // namespace

std::shared_ptr<HostIF> NewLinuxHost(library::runtime::Runtime& rt) {
  return std::make_shared<LinuxHost>(rt);
}

}  // namespace platform
