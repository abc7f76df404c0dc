#include "collector/executor/pki/pki.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "collector/config/encrypt/encrypt.h"
#include "collector/executor/pki/ppk/ppk.h"
#include "collector/log/log.h"
#include "internal/messagetypes/messagetypes.h"
#include "internal/messagetypes/pending/pending.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/encryption/base64.h"
#include "library/fd/fd.h"
#include "library/runtime/installed.h"
#include "library/stringconv/stringconv.h"

namespace collector::executor::pki {

namespace errors = library::errors;
namespace fs = std::filesystem;
using ppk::Secret;

const ErrMsg& ErrKeyFileFailed() {
  static const ErrMsg* err = new ErrMsg(errors::Sentinel("a private key file failed to load"));
  return *err;
}

namespace {

// Larger files are no key files: the biggest RSA keys take a few tens of kilobytes.
constexpr size_t kMaxFileSize = 1 << 20;

// Reads a whole file of at most kMaxFileSize bytes; the error texts name the path as given.
errors::ErrMsg ReadFile(const std::string& path, const std::string& shown, Secret& out) {
  const library::fd::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errors::Errorf("open %s: %s", shown, std::strerror(errno));
  out = Secret();
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      return errors::Errorf("read %s: %s", shown, std::strerror(e));
    }
    if (n == 0) break;
    if (out.str().size() + static_cast<size_t>(n) > kMaxFileSize) {
      out.Wipe();
      return errors::Errorf("read %s: larger than %d bytes", shown, kMaxFileSize);
    }
    out.str().append(buf, static_cast<size_t>(n));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return nullptr;
}

// ---- keys of the SSH library's own formats ----

enum class Form { kOpenSSH, kPEM, kOther };

constexpr std::string_view kOpenSSHBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSSHEnd = "-----END OPENSSH PRIVATE KEY-----";

Form FormOf(std::string_view text) {
  if (text.find(kOpenSSHBegin) != std::string_view::npos) return Form::kOpenSSH;
  size_t begin = text.find("-----BEGIN ");
  if (begin != std::string_view::npos) {
    size_t eol = text.find('\n', begin);
    std::string_view line = text.substr(begin, eol == std::string_view::npos ? eol : eol - begin);
    if (line.find("PRIVATE KEY-----") != std::string_view::npos) return Form::kPEM;
  }
  return Form::kOther;
}

// Whether an OpenSSH key names a cipher other than "none" (its first field after the magic).
bool OpenSSHEncrypted(std::string_view text) {
  size_t at = text.find(kOpenSSHBegin) + kOpenSSHBegin.size();
  size_t end = text.find(kOpenSSHEnd, at);
  if (end == std::string_view::npos) return false;
  std::string body;
  for (char c : text.substr(at, end - at)) {
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') body.push_back(c);
  }
  // The magic (15 bytes) and the cipher name's length and text fit in the first 48 characters.
  auto decoded =
      library::encryption::Base64Decode(body.substr(0, std::min<size_t>(body.size(), 48)));
  std::string_view b = decoded.bytes;
  if (b.size() < 19 || b.substr(0, 15) != std::string_view("openssh-key-v1\0", 15)) return false;
  uint32_t n = (uint32_t(uint8_t(b[15])) << 24) | (uint32_t(uint8_t(b[16])) << 16) |
               (uint32_t(uint8_t(b[17])) << 8) | uint32_t(uint8_t(b[18]));
  return b.substr(19, n) != "none";
}

bool PEMEncrypted(std::string_view text) {
  return text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos ||
         text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos;
}

// Never asks anyone for a passphrase: the SSH library (and OpenSSL below it) would otherwise
// prompt on a terminal for a key that turns out to be encrypted.
int RefusePassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

Signer Import(const std::string& text, const char* passphrase) {
  static std::once_flag init;
  std::call_once(init, [] { ssh_init(); });
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(text.c_str(), passphrase, RefusePassphrase, nullptr, &key);
  if (rc != SSH_OK || key == nullptr) {
    if (key != nullptr) ssh_key_free(key);
    return nullptr;
  }
  return Signer(key, ssh_key_free);
}

}  // namespace

// ---- Store ----

Store::Store() : Store(Options{}) {}

Store::Store(Options options) : options_(std::move(options)) {}

Store::~Store() { Stop(); }

library::runtime::Runtime& Store::Runtime() const {
  return options_.runtime != nullptr ? *options_.runtime : library::runtime::Default();
}

void Store::Start(const Context& ctx) {
  {
    std::lock_guard lock(task_->mu);
    if (task_->running) return;
    task_->running = true;
    task_->stop = std::stop_source();
  }
  // Marks the task ended once the last copy of the task function is gone: after its run, or at
  // once when the runtime, already stopping, starts nothing.
  std::shared_ptr<void> ended(nullptr, [t = task_](void*) {
    std::lock_guard lock(t->mu);
    t->running = false;
    t->cv.notify_all();
  });
  Context traced = internal::tolmapi::WithTraceID(ctx, "ScheduledInitPrivateKeys");
  Runtime().Go("ScheduledInitPrivateKeys",
               [this, traced, ended, t = task_](std::stop_token runtime_stop) -> ErrMsg {
                 std::stop_callback relay(runtime_stop, [&t] { t->stop.request_stop(); });
                 return Run(t->stop.get_token(), traced);
               });
}

void Store::Stop() {
  std::unique_lock lock(task_->mu);
  task_->stop.request_stop();
  task_->cv.wait(lock, [&] { return !task_->running; });
}

ErrMsg Store::Run(std::stop_token st, const Context& ctx) {
  while (!st.stop_requested()) {
    if (auto err = InitPrivateKeys(ctx); err) {
      if (errors::Is(err, ErrKeyFileFailed())) return err;  // logged; the process ends
      log::Errorf(ctx, "Error initializing private keys - err:%v\n", err);
    }
    library::clock::Timer next = Runtime().Clock().NewTimer(kReloadInterval);
    if (!next.Wait(st)) {
      next.Stop();
      break;
    }
  }
  return nullptr;
}

ErrMsg Store::InitPrivateKeys(const Context& ctx) {
  std::lock_guard lock(mu_);
  passphrases_.clear();
  (void)ReadPassphraseFile();  // without the file, no key has a passphrase

  const std::string keys = options_.dir + "/" + std::string(KeysDir);
  std::vector<Entry> listing;
  std::error_code ec;
  for (fs::directory_iterator it(keys, ec), end; !ec && it != end; it.increment(ec)) {
    listing.push_back(Entry{it->path().filename().string()});
  }
  if (ec) {
    return errors::Wrap(errors::Errorf("open %s: %s", KeysDir, ec.message()),
                        "Error loading private key files");
  }
  std::sort(listing.begin(), listing.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (Entry& e : listing) {
    struct stat st {};
    if (::lstat((keys + "/" + e.name).c_str(), &st) != 0) {
      return errors::Wrap(errors::Errorf("lstat %s/%s: %s", KeysDir, e.name, std::strerror(errno)),
                          "Error loading private key files");
    }
#ifdef _WIN32
    e.mtime_ns = static_cast<long long>(st.st_mtime) * 1000000000LL;  // the runtime keeps seconds
#else
    e.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
#endif
    e.size = static_cast<long long>(st.st_size);
  }
  // Any added, removed or changed entry reloads the whole table, so that neither a key copied
  // in with an older time nor a deleted key is missed.
  if (listing == loaded_) return nullptr;

  std::map<std::string, Signer> fresh;
  bool failed = false;
  for (const Entry& e : listing) {
    auto [signer, err] = getKeySigner(ctx, e.name);
    if (err) {
      log::Errorf(ctx, "Error processing key file: %v err: %v\n", e.name, err);
      failed = true;
    } else if (signer) {
      fresh[library::stringconv::ToLower(e.name)] = std::move(signer);
    }
  }
  if (failed) {
    log::Errorf(ctx,
                "Error initializing private keys. Please ensure any missing passphrases are "
                "defined, e.g.\n\n    collector -setkeypass <keys/private_key_filename>\n\n");
    return ErrKeyFileFailed();
  }
  signers_ = std::move(fresh);
  loaded_ = std::move(listing);
  last_key_updated_ = Runtime().Clock().Now();
  log::Infof(ctx, "Loaded %v keys\n", signers_.size());
  return nullptr;
}

Signer Store::LookupSigner(std::string_view key_file) {
  std::lock_guard lock(mu_);
  auto it = signers_.find(library::stringconv::ToLower(key_file));
  return it == signers_.end() ? nullptr : it->second;
}

bool Store::HasPKIKeys() {
  std::lock_guard lock(mu_);
  return !signers_.empty();
}

library::clock::Time Store::LastKeyUpdated() {
  std::lock_guard lock(mu_);
  return last_key_updated_;
}

ErrMsg Store::ReadPassphraseFile() {
  Secret bytes;
  if (auto err = ReadFile(options_.dir + "/" + std::string(CollectorBin), std::string(CollectorBin),
                          bytes);
      err) {
    return errors::Wrapf(err, "Failed to read file %s", CollectorBin);
  }
  return internal::messagetypes::DecodeByte(bytes.str(), passphrases_);
}

PassphraseResult Store::GetPassphraseBytes(std::string_view name) const {
  auto it = passphrases_.find(std::string(name));
  if (it == passphrases_.end()) return {"", errors::Error("missing passphrase")};
  auto state = collector::config::encrypt::Current();
  return {it->second.Decrypt(state->cipher, state->apikey), nullptr};
}

SignerResult Store::getKeySigner(const Context& ctx, std::string_view name) const {
  if (name.find("readme") != std::string_view::npos) return {nullptr, nullptr};
  Secret text;
  const std::string shown = std::string(KeysDir) + "/" + std::string(name);
  if (auto err = ReadFile(options_.dir + "/" + shown, shown, text); err) {
    return {nullptr,
            log::Errorf(ctx, "unable to read private key file: %v\nerror: %v\n", name, err)};
  }
  auto passphrase = [&](Secret& out) -> ErrMsg {
    auto [bytes, err] = GetPassphraseBytes(name);
    if (err) return errors::Wrapf(err, "unable to get passphrase - file:%v", name);
    out = Secret(std::move(bytes));
    return nullptr;
  };
  auto unparsable = [&](std::string_view why) {
    return SignerResult{nullptr,
                        errors::Wrapf(errors::Error(std::string(why)),
                                      "unable to parse encrypted private key - file:%v", name)};
  };

  Form form = FormOf(text.str());
  if (form != Form::kOther) {
    bool encrypted =
        form == Form::kOpenSSH ? OpenSSHEncrypted(text.str()) : PEMEncrypted(text.str());
    if (!encrypted) {
      if (Signer s = Import(text.str(), nullptr)) return {std::move(s), nullptr};
      return unparsable("ssh: the private key is damaged or of an unsupported type");
    }
    Secret pass;
    if (auto err = passphrase(pass); err) return {nullptr, err};
    if (Signer s = Import(text.str(), pass.c_str())) return {std::move(s), nullptr};
    return unparsable("ssh: wrong passphrase, or the private key is damaged");
  }

  auto [file, perr] = ppk::Parse(text.str());
  if (!perr.empty()) return unparsable(perr);
  Secret pass;
  if (file.Encrypted()) {
    if (auto err = passphrase(pass); err) return {nullptr, err};
  }
  auto key = ppk::Decode(file, pass.str());
  if (!key.err.empty()) return unparsable(key.err);
  if (Signer s = Import(key.openssh.str(), nullptr)) return {std::move(s), nullptr};
  return {nullptr, errors::Wrapf(errors::Error("ssh: the SSH library refused the key"),
                                 "unable to create signer for key - file:%v", name)};
}

// ---- the process-wide store ----

namespace {
library::runtime::Installed<Store>& Slot() {
  static library::runtime::Installed<Store> slot([] { return new Store(); });
  return slot;
}
Store& Default() { return Slot().Get(); }
}  // namespace

void Install(Store* store) { Slot().Install(store); }
void Initialize(const Context& ctx) { Default().Start(ctx); }
ErrMsg InitPrivateKeys(const Context& ctx) { return Default().InitPrivateKeys(ctx); }
Signer LookupSigner(std::string_view key_file) { return Default().LookupSigner(key_file); }
bool HasPKIKeys() { return Default().HasPKIKeys(); }
std::mutex& PrivateKeyMutex() { return Default().PrivateKeyMutex(); }

}  // namespace collector::executor::pki
