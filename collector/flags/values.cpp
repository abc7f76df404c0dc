#include "collector/flags/values.h"

#include <atomic>
#include <mutex>

#include "collector/flags/flags.h"

namespace collector::flags {
namespace {

struct Defined {
  std::atomic<BoolFlag*> version{nullptr}, init_dev{nullptr}, no_dns_jobs{nullptr},
      list_key_pass{nullptr};
  std::atomic<StringFlag*> set_key_pass{nullptr}, remove_key_pass{nullptr};
};

Defined& Flags() {
  static Defined d;
  return d;
}

bool Read(const std::atomic<BoolFlag*>& f) {
  BoolFlag* p = f.load(std::memory_order_acquire);
  return p != nullptr && p->Get();
}

std::string Read(const std::atomic<StringFlag*>& f) {
  StringFlag* p = f.load(std::memory_order_acquire);
  return p != nullptr ? p->Get() : std::string();
}

}  // namespace

void DefineFlags() {
  static std::once_flag once;
  std::call_once(once, [] {
    FlagSet& set = CommandLine();
    Defined& d = Flags();
    d.version.store(set.Bool("v", false, "Print githash and build date").flag);
    d.init_dev.store(set.Bool("initdev", false, "Initialize with development default values").flag);
    d.no_dns_jobs.store(set.Bool("nodnsjobs", false, "Do not execute DNS repeat jobs").flag);
    d.list_key_pass.store(
        set.Bool("listkeypass", false, "list key filenames with passphrases set").flag);
    d.set_key_pass.store(set.String("setkeypass", "",
                                    "<private key filename> - prompt for the passphrase to be "
                                    "used for the specified private key file")
                             .flag);
    d.remove_key_pass.store(
        set.String("removekeypass", "",
                   "<private key filename> - remove defined passphrase for specified private "
                   "key file")
            .flag);
  });
}

bool Version() { return Read(Flags().version); }
bool InitDev() { return Read(Flags().init_dev); }
bool NoDNSJobs() { return Read(Flags().no_dns_jobs); }
bool ListKeyPass() { return Read(Flags().list_key_pass); }
std::string SetKeyPass() { return Read(Flags().set_key_pass); }
std::string RemoveKeyPass() { return Read(Flags().remove_key_pass); }

}  // namespace collector::flags
