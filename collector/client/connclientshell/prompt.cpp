// Login through a shell, prompt discovery and the prompt expression.

#include <algorithm>

#include "collector/client/connclient/failures.h"
#include "collector/client/connclientshell/connclientshell.h"
#include "collector/client/connclientshell/internal.h"
#include "collector/config/encrypt/encrypt.h"
#include "collector/discovery/classifier/classifier.h"
#include "collector/log/log.h"
#include "internal/messagetypes/class/class.h"
#include "internal/messagetypes/device/device.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/errors/mark.h"
#include "library/stringconv/stringconv.h"

namespace collector::client::connclientshell {
namespace {

namespace errors = library::errors;
namespace log = collector::log;
namespace api = internal::tolmapi;
namespace cc = collector::client::connclient;

constexpr int kPromptAttempts = 10;

std::vector<std::string> ToList(std::initializer_list<std::span<const std::string_view>> parts) {
  std::vector<std::string> out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The login delimiters after the password: the login and password prompts, then the device
// prompts.
const std::vector<std::string>& AfterPasswordPrompts() {
  static const std::vector<std::string> list =
      ToList({kLoginPrompts, kPasswordPrompts, kDevicePrompts});
  return list;
}

}  // namespace

const ErrMsg& ErrLoginConnection() {
  static const ErrMsg e = errors::Sentinel("connection error");
  return e;
}
const ErrMsg& ErrNoPrompt() {
  static const ErrMsg e = errors::Sentinel("failed to determine prompt");
  return e;
}

namespace detail {

std::string Clear(const EncryptedString& value) {
  auto ctx = collector::config::encrypt::EncryptCtx();
  if (!ctx) return value.String();
  return ctx->Decrypt(value);
}

Context WithShellSecrets(const Context& ctx, const ConnClientShell& shell,
                         const std::vector<std::string>& extra) {
  std::vector<std::string> add = extra;
  add.push_back(Clear(shell.GetPassword()));
  add.push_back(Clear(shell.GetPrivileged()));
  std::vector<std::string> secrets = api::GetEncryptedStrings(ctx);
  bool changed = false;
  for (auto& s : add) {
    if (s.empty() || std::find(secrets.begin(), secrets.end(), s) != secrets.end()) continue;
    secrets.push_back(std::move(s));
    changed = true;
  }
  return changed ? api::WithEncryptedStrings(ctx, secrets) : ctx;
}

std::string Trim(std::string_view s) { return std::string(library::stringconv::TrimSpace(s)); }

}  // namespace detail

const std::vector<std::string>& LoginPrompts() {
  static const std::vector<std::string> list = ToList({kLoginPrompts});
  return list;
}
const std::vector<std::string>& PasswordPrompts() {
  static const std::vector<std::string> list = ToList({kPasswordPrompts});
  return list;
}
const std::vector<std::string>& DevicePrompts() {
  static const std::vector<std::string> list = ToList({kDevicePrompts});
  return list;
}
const std::vector<std::string>& CombinedPrompts() {
  static const std::vector<std::string> list = ToList({kLoginPrompts, kPasswordPrompts});
  return list;
}

bool EndsWithPrompt(std::string_view text, const std::vector<std::string>& table) {
  const std::string_view t = library::stringconv::TrimSpace(text);
  return std::any_of(table.begin(), table.end(),
                     [&](const std::string& p) { return t.ends_with(p); });
}

ErrMsg ShellLogin(const Context& ctx, ConnClientShell& shell, std::string_view initial,
                  const std::string& username, const EncryptedString& password) {
  const std::string clear = detail::Clear(password);
  const Context sctx = detail::WithShellSecrets(ctx, shell, {clear});
  const auto wait = GetTiming().login_wait;
  // Every answer, trimmed, for the failure texts.
  std::vector<std::string> received;
  auto keep = [&](const std::string& answer) {
    received.push_back(log::Mask(sctx, detail::Trim(answer)));
    return received.back();
  };

  std::string content = detail::Trim(initial);
  if (content.empty()) {
    auto r = shell.Sendln(sctx, "\n", wait, false, CombinedPrompts());
    if (r.err) log::Warnf(sctx, "err: %s\n", r.err);
    content = keep(r.output);
    if (shell.IsClosed()) {
      return errors::Mark(
          errors::Errorf("no login prompt, timedout:%v, connection closed\n\trecieved:\n%v",
                         r.timedout, Join(received, "\n")),
          cc::ErrNoLoginPrompt());
    }
  }

  bool password_prompt = EndsWithPrompt(content, PasswordPrompts());
  if (!password_prompt) {
    auto r = shell.Sendln(sctx, username, wait, false, PasswordPrompts());
    keep(r.output);
    if (shell.IsClosed()) {
      return errors::Errorf("no password prompt, timedout:%v, connection closed\n\treceived:\n%v",
                            r.timedout, Join(received, "\n"));
    }
    password_prompt = !r.err && !r.timedout;
  }
  if (!password_prompt) {
    if (!shell.IsClosed()) (void)shell.Close(sctx, false);
    return errors::Mark(
        errors::Errorf("unknown login/password prompt\n\treceived:\n%v", Join(received, "\n")),
        cc::ErrUnknownLoginPrompt());
  }

  auto r = shell.Sendln(sctx, clear, wait, false, AfterPasswordPrompts());
  if (r.err) log::Warnf(sctx, "err: %s\n", r.err);
  // Kept masked: the clear password never reaches a failure text.
  const std::string answer = keep(r.output);

  if (!answer.empty() && EndsWithPrompt(answer, CombinedPrompts())) {
    (void)shell.Close(sctx, true);
    return errors::Mark(errors::Error("invalid username or password"), cc::ErrLoginRefused());
  }
  if (shell.IsClosed()) {
    return errors::Mark(errors::Errorf("connection error - timedout:%v\n\treceived:\n%v",
                                       r.timedout, Join(received, "\n")),
                        ErrLoginConnection());
  }
  if (r.err) return r.err;
  if (!r.timedout) return nullptr;
  (void)shell.Close(sctx, true);
  return errors::Errorf("no device prompt, timedout:%v\n\treceived:\n%v", r.timedout,
                        Join(received, "\n"));
}

PromptResult GetPrompt(const Context& ctx, ConnClientShell& shell) {
  PromptResult result;
  if (shell.IsClosed()) {
    result.err = errors::Error("Client is already closed");
    return result;
  }
  const Context sctx = detail::WithShellSecrets(ctx, shell);
  const auto wait = GetTiming().prompt_wait;
  const std::string current = shell.GetCurrentPrompt();
  if (auto flushed = FlushingRead(sctx, shell); flushed.err) {
    log::Warnf(sctx, "failed to determine device prompt: retries=%v, err=%v", 0, flushed.err);
    return {current, false, flushed.err};
  }

  std::string wait_for = current.empty() ? "\n" : current;
  bool new_candidate = false;
  ErrMsg err;
  int attempt = 0;
  for (; attempt < kPromptAttempts; ++attempt) {
    auto r = shell.Sendln(sctx, "\n", wait, false, {wait_for});
    if (r.err) {
      err = r.err;
      break;
    }
    std::string answer = detail::Trim(r.output);
    if (answer.empty() || answer == "\n" || r.timedout || new_candidate) {
      auto more = FlushingRead(sctx, shell);
      if (more.err) {
        err = more.err;
        break;
      }
      answer = detail::Trim(answer + more.output);
    }
    if (answer.size() > 1) {
      if (auto lf = answer.rfind('\n'); lf != std::string::npos) answer = answer.substr(lf + 1);
    }
    new_candidate = false;
    if (answer.empty() || answer == "\n") continue;
    if (answer == wait_for) {
      shell.SetCurrentPrompt(answer);
      return {answer, false, nullptr};
    }
    wait_for = answer;
    new_candidate = true;
  }
  if (!err) {
    err = errors::Mark(errors::Errorf("failed to determine prompt after %v retries", attempt),
                       ErrNoPrompt());
  }
  log::Warnf(sctx, "failed to determine device prompt: retries=%v, err=%v", attempt, err);
  return {shell.GetCurrentPrompt(), attempt == kPromptAttempts, err};
}

BaseAndPromptRegex GetBaseAndPromptRegex(const Context& ctx, const std::string& prompt) {
  BaseAndPromptRegex out;
  out.base = prompt;
  const auto device = api::GetDeviceConfig(ctx);
  std::string expr = device->PromptRegex;
  if (expr.empty()) {
    auto table = collector::discovery::classifier::PlatformFunctions();
    if (auto it = table->find(device->OSPlatform); it != table->end() && it->second) {
      expr = it->second->PromptRegex;
    }
  }
  if (expr.empty()) {
    if (auto f = api::GetDiscoveryPlatformFunction(ctx)) expr = f->PromptRegex;
  }
  auto done = [&](BaseAndPromptRegex r) {
    log::Debugf(ctx, "getBaseAndPromptRegex - prompt:%v re:%v", prompt, expr);
    if (r.err) {
      r.base = prompt;
      r.symbol.clear();
      r.re.reset();
    }
    return r;
  };
  if (expr.empty()) return done(std::move(out));
  if (expr.back() != '$') {
    out.err = errors::Errorf(
        "Invalid PromptRegex. Regex must end with '$' end of line token - PromptRegex:'%v'", expr);
    return done(std::move(out));
  }
  auto [re, err] = library::regexstring::Compile(expr);
  if (err) {
    out.err = errors::Wrapf(err, "Invalid PromptRegex:%v", expr);
    return done(std::move(out));
  }
  if (re.SubexpIndex("base") < 0) {
    out.err = errors::Errorf(
        "Invalid PrompRegex, missing 'base' named parameter - PromptRegex:'%v'", expr);
    return done(std::move(out));
  }
  auto m = re.Find(prompt);
  if (!m) {
    out.err = errors::Errorf("PrompRegex failed to extract base prompt - PromptRegex:'%v'", expr);
    return done(std::move(out));
  }
  out.base = std::string(m->Named("base"));
  out.symbol = std::string(m->Named("symbol"));
  out.re = re;
  return done(std::move(out));
}

}  // namespace collector::client::connclientshell
