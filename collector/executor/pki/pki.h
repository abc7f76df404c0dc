// The SSH private keys of the collector service type.
//
// The store loads every file of the directory "keys" into a table of signers, keyed by the file
// name in lower case, and checks the directory again every 90 s, reloading the whole table when
// any entry was added, removed or changed (name, modification time or size). Keys in OpenSSH's
// own format or in PEM (RSA, EC, PKCS#8), encrypted or not, are read by the SSH library; PuTTY
// key files (versions 2 and 3) by the ppk reader. A key that needs a passphrase takes it from
// the passphrase file "collector.bin": one value of the record encoding, a map from the key
// file's bare name (letter case included) to its passphrase in the encrypted-value form.
//
// A load in which any key file fails is fatal: the reason for each file is logged, then how to
// define a missing passphrase, and the reload task returns ErrKeyFileFailed to the runtime, whose
// owner ends the process with exit code 1.
//
//   pki::Initialize(ctx);  // collector service type only
//   if (auto key = pki::LookupSigner(access.KeyFile)) ssh_userauth_publickey(s, user, key.get());
//
// The package functions act on one process-wide Store whose directory is the working directory,
// on the process runtime; tests make a Store of their own over a directory and a runtime on a
// fake clock.
#pragma once

#include <libssh/libssh.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tolmapi/context.h"
#include "library/clock/clock.h"
#include "library/encryption/encryption.h"
#include "library/errors/errors.h"
#include "library/runtime/runtime.h"

namespace collector::executor::pki {

using internal::tolmapi::Context;
using library::errors::ErrMsg;

// The passphrase file, in the working directory.
inline constexpr std::string_view CollectorBin = "collector.bin";
// The directory of key files, in the working directory.
inline constexpr std::string_view KeysDir = "keys";
inline constexpr library::clock::Duration kReloadInterval = std::chrono::seconds(90);

// A loaded private key, ready to sign with (a libssh key, shared by every connection using it).
using Signer = std::shared_ptr<ssh_key_struct>;

// The fatal outcome of a check: a key file could not be loaded. Compared with errors::Is.
const ErrMsg& ErrKeyFileFailed();

struct SignerResult {
  Signer signer;  // none for a skipped file
  ErrMsg err;
};

struct PassphraseResult {
  std::string bytes;
  ErrMsg err;
};

class Store {
 public:
  struct Options {
    std::string dir = ".";  // holds "keys" and "collector.bin"
    // Owns the reload task, whose checks follow the runtime's clock. Null: the process runtime.
    library::runtime::Runtime* runtime = nullptr;
  };

  Store();
  explicit Store(Options options);
  ~Store();  // stops the reload task
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Starts the reload task on the runtime: a check at once, then one 90 s after each, under the
  // trace id "ScheduledInitPrivateKeys". A failed check is logged and tried again 90 s later; a
  // fatal one ends the task, which returns ErrKeyFileFailed to the runtime.
  void Start(const Context& ctx);
  // Ends the reload task and waits for it (and for a check under way).
  void Stop();

  // One check and, when the directory changed since the last load, one load. Returns
  // ErrKeyFileFailed (wrapped) when a key file failed to load; the table is then left as it was.
  [[nodiscard]] ErrMsg InitPrivateKeys(const Context& ctx);

  // The signer of a key file, looked up in lower case; none when it is not loaded. Waits for a
  // load that is under way.
  Signer LookupSigner(std::string_view key_file);
  // True when at least one signer is loaded.
  bool HasPKIKeys();
  // Held for a whole check and load.
  std::mutex& PrivateKeyMutex() { return mu_; }
  // When the last load completed; the zero time before the first.
  library::clock::Time LastKeyUpdated();

  // Reads the passphrase file into the passphrase table (during a check).
  [[nodiscard]] ErrMsg ReadPassphraseFile();
  // The decrypted passphrase of a key file, by its exact name (during a check).
  [[nodiscard]] PassphraseResult GetPassphraseBytes(std::string_view name) const;
  // One directory entry's key file to a signer: none for a "readme" file.
  [[nodiscard]] SignerResult getKeySigner(const Context& ctx, std::string_view name) const;

 private:
  struct Entry {
    std::string name;
    long long mtime_ns = 0;
    long long size = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  struct Task {
    std::mutex mu;
    std::condition_variable cv;
    bool running = false;
    std::stop_source stop;
  };
  library::runtime::Runtime& Runtime() const;
  [[nodiscard]] ErrMsg Run(std::stop_token st, const Context& ctx);

  Options options_;
  std::mutex mu_;  // PrivateKeyMutex
  std::map<std::string, library::encryption::EncryptedString> passphrases_;
  std::map<std::string, Signer> signers_;
  std::vector<Entry> loaded_;  // the listing of the last load
  library::clock::Time last_key_updated_;
  std::shared_ptr<Task> task_ = std::make_shared<Task>();
};

// ---- the process-wide store, in the working directory ----

// Installs store as the process's (the caller keeps it alive while installed); until then, one
// on the process runtime.
void Install(Store* store);
// Starts its reload task (called once, by the collector service type's start-up).
void Initialize(const Context& ctx);
[[nodiscard]] ErrMsg InitPrivateKeys(const Context& ctx);
Signer LookupSigner(std::string_view key_file);
bool HasPKIKeys();
std::mutex& PrivateKeyMutex();

}  // namespace collector::executor::pki
