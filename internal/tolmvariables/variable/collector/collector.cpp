#include "internal/tolmvariables/variable/collector/collector.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "collector/config/encrypt/encrypt.h"
#include "collector/log/log.h"
#include "internal/tolmapi/tolmapi.h"
#include "internal/tolmvariables/variable/variable.h"
#include "parser-service/regex/configvar/configvar.h"

namespace internal::tolmvariables::variable::collector {

namespace tolmapi = internal::tolmapi;
namespace log = ::collector::log;

namespace {

std::mutex& LookupsMu() {
  static std::mutex mu;
  return mu;
}
Lookups& InstalledLookups() {
  static Lookups lookups;
  return lookups;
}

Lookups CurrentLookups() {
  std::lock_guard lock(LookupsMu());
  return InstalledLookups();
}

// A text far past what any real nesting gives: the substitution stops growing it there.
std::size_t GrowthLimit(std::size_t original) {
  return std::max<std::size_t>(std::size_t{1} << 20, original * 64);
}

// The state of one substitution across its passes.
class Substitution {
 public:
  Substitution(const Context& ctx, const detail::Sources& sources)
      : ctx_(ctx), sources_(sources), lookups_(CurrentLookups()) {}

  // One pass over text: the recorded replacements, or false when no source was available. stop
  // is set when a value equals its own variable's text.
  bool Pass(std::string_view text, std::string* out, bool* stop) {
    const auto matches = parser_service::regex::configvar::GENERALVAR_RE().FindAll(text);
    bool found = false;
    std::unordered_map<std::string, std::string> recorded;
    for (const auto& m : matches) {
      std::string var(m.Text(0));
      // A reference met again in the pass has its value already (a text that doubles itself
      // holds the same reference many thousand times).
      if (recorded.contains(var)) continue;
      std::string map(m.Text(1));
      for (char& c : map) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      const std::string key(m.Text(2));
      std::optional<std::string> value = Lookup(map, key);
      if (!known_) continue;
      if (value) found = true;
      const std::string v = value.value_or("");
      if (v == var) {
        *stop = true;
        return found;
      }
      if (found) recorded.emplace(std::move(var), v);
    }
    if (!found) return false;
    std::size_t last = 0;
    for (const auto& m : matches) {
      auto it = recorded.find(std::string(m.Text(0)));
      if (it == recorded.end()) continue;
      out->append(text.substr(last, m.Begin() - last));
      out->append(it->second);
      last = m.End();
    }
    out->append(text.substr(last));
    return true;
  }

  const Context& ctx() const { return ctx_; }

 private:
  // The value of map's key when its source is available; known_ says whether map names a
  // source at all.
  std::optional<std::string> Lookup(const std::string& map, const std::string& key) {
    known_ = true;
    const detail::Source* src = nullptr;
    if (map == "env")
      src = &sources_.env;
    else if (map == "repo")
      src = &sources_.repo;
    else if (map == "param")
      src = &sources_.param;
    else if (map == "config")
      src = &sources_.config;
    else if (map == "device")
      src = &sources_.device;
    else if (map == "process")
      src = &sources_.process;
    if (src != nullptr) {
      if (!src->available) return std::nullopt;
      return Reveal(src->get(key));
    }
    if (map == "date") return GetDateValue(key);
    if (map == "client") {
      if (!lookups_.client) return std::nullopt;
      return lookups_.client(ctx_, key);
    }
    if (map == "setting") {
      if (!settings_) {
        settings_ =
            lookups_.settings ? lookups_.settings() : std::map<std::string, EncryptedString>();
      }
      if (settings_->empty()) return std::nullopt;
      auto it = settings_->find(key);
      if (it == settings_->end()) return std::string();
      return Reveal({it->second.String(), true});
    }
    known_ = false;
    return std::nullopt;
  }

  // The clear text of a value; a decrypted one joins the context's secrets.
  std::string Reveal(const detail::Value& v) {
    if (!v.secret || !library::encryption::IsEncryptedString(v.text)) return v.text;
    const auto state = ::collector::config::encrypt::Current();
    std::string clear = EncryptedString(v.text).Decrypt(state->cipher, state->apikey);
    if (!clear.empty()) {
      std::vector<std::string> secrets = tolmapi::GetEncryptedStrings(ctx_);
      if (std::find(secrets.begin(), secrets.end(), clear) == secrets.end()) {
        secrets.push_back(clear);
        ctx_ = tolmapi::WithEncryptedStrings(ctx_, secrets);
      }
    }
    return clear;
  }

  Context ctx_;
  const detail::Sources& sources_;
  Lookups lookups_;
  std::optional<std::map<std::string, EncryptedString>> settings_;
  bool known_ = false;
};

}  // namespace

void SetLookups(Lookups lookups) {
  std::lock_guard lock(LookupsMu());
  InstalledLookups() = std::move(lookups);
}

namespace detail {

ReplaceResult Replace(const Context& ctx, std::string_view text, const Sources& sources) {
  Substitution sub(ctx, sources);
  std::string current(text);
  bool any = false;
  int pass = 0;
  while (pass < kMaxPasses) {
    ++pass;
    std::string next;
    bool stop = false;
    const bool found = sub.Pass(current, &next, &stop);
    any = any || found;
    if (stop || !found) return {sub.ctx(), std::move(current), any};
    current = std::move(next);
    if (current.size() > GrowthLimit(text.size())) break;
  }
  log::Warnf(sub.ctx(),
             "variable substitution stopped after %v passes: a value refers back to itself; "
             "the remaining variables are left in place",
             pass);
  return {sub.ctx(), std::move(current), true};
}

}  // namespace detail

}  // namespace internal::tolmvariables::variable::collector
