#include "collector/client/connclient/sshclient/sshconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "collector/config/encrypt/encrypt.h"
#include "collector/log/log.h"
#include "internal/messagetypes/device/device.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/fd/fd.h"
#include "library/format/format.h"
#include "library/stringconv/stringconv.h"

namespace collector::client::connclient::sshclient {
namespace {

namespace errors = library::errors;
namespace log = collector::log;
namespace access_ns = internal::messagetypes::access;
using library::format::Sprintf;

std::string ClearPassword(const library::encryption::EncryptedString& value) {
  auto ctx = collector::config::encrypt::EncryptCtx();
  if (!ctx) return value.String();
  return ctx->Decrypt(value);
}

void SetAlgorithms(SSHConfig& cfg, std::chrono::nanoseconds connect_timeout) {
  cfg.Ciphers = Ciphers();
  cfg.KeyExchanges = KeyExchanges();
  cfg.HostKeyCheck = [](const std::string& host, int64_t port, const HostKey& key) {
    return ProcessKnownHosts()->Check(host, port, key);
  };
  cfg.Timeout = connect_timeout;
}

struct KnownHostsFile {
  std::mutex mu;
  std::string path = "known_hosts";
  std::shared_ptr<KnownHosts> hosts;
};

KnownHostsFile& KnownHostsState() {
  static KnownHostsFile s;
  return s;
}

// The lines of the file that name the entry: their key type and blob. Hashed and marked lines
// (written by other tools) are not matched.
std::vector<HostKey> Lookup(const std::string& text, const std::string& name) {
  std::vector<HostKey> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string hosts, type, blob;
    if (!(fields >> hosts >> type >> blob) || hosts.starts_with("#") || hosts.starts_with("@")) {
      continue;
    }
    std::istringstream names(hosts);
    std::string one;
    while (std::getline(names, one, ',')) {
      if (one == name) {
        out.push_back({type, blob});
        break;
      }
    }
  }
  return out;
}

}  // namespace

const std::vector<std::string>& Ciphers() {
  static const std::vector<std::string> kCiphers = {"chacha20-poly1305@openssh.com",
                                                    "aes256-gcm@openssh.com",
                                                    "aes128-gcm@openssh.com",
                                                    "aes256-ctr",
                                                    "aes192-ctr",
                                                    "aes128-ctr",
                                                    "aes256-cbc",
                                                    "aes192-cbc",
                                                    "aes128-cbc",
                                                    "3des-cbc",
                                                    "arcfour256",
                                                    "arcfour128",
                                                    "arcfour"};
  return kCiphers;
}

const std::vector<std::string>& KeyExchanges() {
  static const std::vector<std::string> kKex = {"curve25519-sha256",
                                                "curve25519-sha256@libssh.org",
                                                "ecdh-sha2-nistp256",
                                                "ecdh-sha2-nistp384",
                                                "ecdh-sha2-nistp521",
                                                "diffie-hellman-group14-sha256",
                                                "diffie-hellman-group16-sha512",
                                                "diffie-hellman-group14-sha1",
                                                "diffie-hellman-group1-sha1",
                                                "diffie-hellman-group-exchange-sha1",
                                                "diffie-hellman-group-exchange-sha256"};
  return kKex;
}

std::string_view AuthMethodName(AuthMethod::Kind kind) {
  switch (kind) {
    case AuthMethod::Kind::kPassword:
      return "password";
    case AuthMethod::Kind::kKeyboardInteractive:
      return "keyboard-interactive";
    case AuthMethod::Kind::kPublicKey:
      return "publickey";
  }
  return "";
}

std::shared_ptr<SSHConfig> getUserPassCredential(const Context& ctx, const AccessConfig& access) {
  auto cfg = std::make_shared<SSHConfig>();
  cfg->User = access.Username;
  const std::string password = ClearPassword(access.Password);
  AuthMethod pw;
  pw.kind = AuthMethod::Kind::kPassword;
  pw.password = password;
  AuthMethod kbd;
  kbd.kind = AuthMethod::Kind::kKeyboardInteractive;
  kbd.answer = [ctx = DetachedContext(ctx), password](const std::vector<std::string>& questions) {
    log::Debugf(ctx, "SSH KeyboardInteractive questions:%+v", questions);
    return std::vector<std::string>(questions.size(), password);
  };
  cfg->Auth = {std::move(pw), std::move(kbd)};
  return cfg;
}

ConfigResult getPKICredential(const AccessConfig& access) {
  namespace pki = collector::executor::pki;
  if (!pki::HasPKIKeys()) {
    return {nullptr,
            errors::UIError("No available PKI signers / private keys for PKI access method")};
  }
  auto signer = pki::LookupSigner(access.KeyFile);
  if (!signer) {
    return {nullptr, errors::UIErrorf("Missing PKI signer for KeyFile:%v", access.KeyFile)};
  }
  auto cfg = std::make_shared<SSHConfig>();
  cfg->User = access.Username;
  AuthMethod key;
  key.kind = AuthMethod::Kind::kPublicKey;
  key.signer = std::move(signer);
  cfg->Auth = {std::move(key)};
  return {std::move(cfg), nullptr};
}

ConfigResult GetSSHConfig(const Context& ctx, const AccessConfig& access,
                          std::chrono::nanoseconds connect_timeout) {
  std::shared_ptr<SSHConfig> cfg;
  switch (access.CredentialType) {
    case access_ns::CredentialTypeUserPass:
      cfg = getUserPassCredential(ctx, access);
      break;
    case access_ns::CredentialTypeSSHPKI: {
      auto r = getPKICredential(access);
      if (r.err) return r;
      cfg = std::const_pointer_cast<SSHConfig>(r.config);
      break;
    }
    default:
      return {nullptr, errors::Errorf("Invalid access type: %+v",
                                      access_ns::GetCredentialTypeString(access.CredentialType))};
  }
  SetAlgorithms(*cfg, connect_timeout);
  return {std::move(cfg), nullptr};
}

// ---- known hosts ----

KnownHosts::KnownHosts(std::string path) : path_(std::move(path)) {}

std::string KnownHosts::EntryName(const std::string& host, int64_t port) {
  if (port == 22) return host;
  return Sprintf("[%s]:%d", host, port);
}

ErrMsg KnownHosts::Check(const std::string& host, int64_t port, const HostKey& key) {
  std::lock_guard lock(mu_);
  const std::string name = EntryName(host, port);
  std::string text;
  {
    std::ifstream in(path_, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      text = ss.str();
    } else if (::access(path_.c_str(), F_OK) == 0) {
      return errors::Errorf("knownhosts: unable to read %s: %s", path_, std::strerror(errno));
    }
  }
  const auto known = Lookup(text, name);
  for (const auto& k : known) {
    if (k == key) return nullptr;
  }
  if (!known.empty()) {
    return errors::Errorf(
        "knownhosts: key mismatch: %s presented a %s host key that differs from the key recorded "
        "for it in %s; the connection is refused. If the device's key was changed on purpose, "
        "remove the old entry (ssh-keygen -R \"%s\" -f %s)",
        name, key.type, path_, name, path_);
  }
  // First use: record the key. The file holds only public keys but names every device this
  // process logs in to, so it is kept private.
  library::fd::Fd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return errors::Errorf("knownhosts: unable to record the host key of %s in %s: %s", name, path_,
                          std::strerror(errno));
  }
  std::string line;
  if (!text.empty() && text.back() != '\n') line = "\n";
  line += name + " " + key.type + " " + key.base64 + "\n";
  const ssize_t n = ::write(fd.get(), line.data(), line.size());
  const int write_errno = errno;
  fd.Close();
  if (n != static_cast<ssize_t>(line.size())) {
    return errors::Errorf("knownhosts: unable to record the host key of %s in %s: %s", name, path_,
                          std::strerror(write_errno));
  }
  return nullptr;
}

std::shared_ptr<KnownHosts> ProcessKnownHosts() {
  auto& s = KnownHostsState();
  std::lock_guard lock(s.mu);
  if (!s.hosts) s.hosts = std::make_shared<KnownHosts>(s.path);
  return s.hosts;
}

void SetKnownHostsFile(std::string path) {
  auto& s = KnownHostsState();
  std::lock_guard lock(s.mu);
  s.path = std::move(path);
  s.hosts = std::make_shared<KnownHosts>(s.path);
}

Context DetachedContext(const Context& ctx) {
  namespace api = internal::tolmapi;
  Context out = api::WithTraceID(Context(), api::GetTraceID(ctx));
  if (auto n = api::GetAutomationExecuteNum(ctx); !n.empty()) {
    out = api::WithAutomationExecuteNum(out, n);
  }
  if (api::GetDebugLogging(ctx)) out = api::WithDebugLogging(out, true);
  if (api::GetDeviceLogging(ctx)) out = api::WithDeviceLogging(out, true);
  if (auto secrets = api::GetEncryptedStrings(ctx); !secrets.empty()) {
    out = api::WithEncryptedStrings(out, secrets);
  }
  if (auto device = api::GetDeviceConfig<internal::messagetypes::device::DeviceConfig>(ctx)) {
    out = api::WithDeviceConfig(out, device);
  }
  return out;
}

HostKey HostKeyOf(ssh_key key) {
  HostKey out;
  if (key == nullptr) return out;
  out.type = ssh_key_type_to_char(ssh_key_type(key));
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK && b64 != nullptr) {
    out.base64 = b64;
    ssh_string_free_char(b64);
  }
  return out;
}

}  // namespace collector::client::connclient::sshclient
