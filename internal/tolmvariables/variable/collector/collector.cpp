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
#include "library/regexstring/regexstring.h"
#include "parser-service/regex/configvar/configvar.h"

namespace internal::tolmvariables::variable::collector {

namespace tolmapi = internal::tolmapi;
namespace log = ::collector::log;
namespace regexstring = ::library::regexstring;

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

// What the passes of one substitution may read in all: kPassWork texts of the growth limit. A
// large text whose values lead back to one another without growing it was read again at every
// pass.
constexpr std::size_t kPassWork = 4;

// How one pass ended.
enum class PassEnd {
  kNone,  // no source was available: the text is left as it is
  kStop,  // a value equals its own variable's text
  kMade,  // the replacements were made
  kOver,  // the text would grow past its limit
};

// The state of one substitution across its passes.
class Substitution {
 public:
  Substitution(const Context& ctx, const detail::Sources& sources)
      : ctx_(ctx), sources_(sources), lookups_(CurrentLookups()) {}

  // One pass over text, its replacements written to out (at most limit bytes). found is set
  // when a source was available for a variable before the pass ended.
  PassEnd Pass(std::string_view text, std::string* out, std::size_t limit, bool* found) {
    // Each reference is looked up once per pass (a text that doubles itself holds the same
    // reference many thousand times), and the matches are kept as positions only.
    struct Var {
      bool known = false;  // its map names a source
      std::optional<std::string> value;
      bool replaced = false;  // found (here or at an earlier reference) when it was met
    };
    struct Ref {
      std::size_t begin, end;
      Var* var;
    };
    std::unordered_map<std::string, Var> vars;
    std::vector<Ref> refs;
    *found = false;
    bool stop = false;
    parser_service::regex::configvar::GENERALVAR_RE().ForEachMatch(
        text, [&](const regexstring::Match& m) {
          auto [it, fresh] = vars.try_emplace(std::string(m.Text(0)));
          Var& var = it->second;
          if (fresh) {
            std::string map(m.Text(1));
            for (char& c : map) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
            var.value = Lookup(map, std::string(m.Text(2)));
            var.known = known_;
            if (var.known && var.value) *found = true;
            if (var.known && var.value.value_or("") == it->first) {
              stop = true;
              return false;
            }
          }
          // A reference whose source gave nothing is emptied once a value was found earlier in
          // the pass, and then wherever it stands.
          if (var.known && *found) var.replaced = true;
          refs.push_back({m.Begin(), m.End(), &var});
          return true;
        });
    if (stop) return PassEnd::kStop;
    if (!*found) return PassEnd::kNone;
    static const std::string kEmpty;
    std::size_t last = 0;
    for (const Ref& ref : refs) {
      if (!ref.var->replaced) continue;
      const std::string& value = ref.var->value ? *ref.var->value : kEmpty;
      if (out->size() + (ref.begin - last) + value.size() > limit) return PassEnd::kOver;
      out->append(text.substr(last, ref.begin - last));
      out->append(value);
      last = ref.end;
    }
    if (out->size() + (text.size() - last) > limit) return PassEnd::kOver;
    out->append(text.substr(last));
    return PassEnd::kMade;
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
  const std::size_t limit = GrowthLimit(text.size());
  std::size_t work_left = kPassWork * limit;
  bool any = false;
  int pass = 0;
  while (pass < kMaxPasses) {
    if (current.size() > work_left) {
      log::Warnf(sub.ctx(),
                 "variable substitution stopped after %v passes, having read %v bytes: a value "
                 "refers back to itself; the remaining variables are left in place",
                 pass, kPassWork * limit - work_left);
      return {sub.ctx(), std::move(current), true};
    }
    work_left -= current.size();
    ++pass;
    std::string next;
    bool found = false;
    const PassEnd end = sub.Pass(current, &next, limit, &found);
    any = any || found;
    if (end == PassEnd::kOver) {
      log::Warnf(sub.ctx(),
                 "variable substitution stopped after %v passes: a value refers back to itself "
                 "and grows the text past %v bytes; the remaining variables are left in place",
                 pass, limit);
      return {sub.ctx(), std::move(current), true};
    }
    if (end != PassEnd::kMade) return {sub.ctx(), std::move(current), any};
    current = std::move(next);
  }
  log::Warnf(sub.ctx(),
             "variable substitution stopped after %v passes: a value refers back to itself; "
             "the remaining variables are left in place",
             pass);
  return {sub.ctx(), std::move(current), true};
}

}  // namespace detail

}  // namespace internal::tolmvariables::variable::collector
