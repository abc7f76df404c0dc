#include "collector/dns/dns.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "collector/log/log.h"
#include "library/errors/mark.h"
#include "library/fd/socket.h"
#include "library/format/format.h"

namespace collector::dns {

namespace errors = library::errors;
namespace log = collector::log;

const ErrMsg& ErrNoSuchHost() {
  static const ErrMsg e = errors::Sentinel(std::string(kNoSuchHost));
  return e;
}

namespace {

class SystemResolverImpl final : public Resolver {
 public:
  Answer Resolve(const Context&, const std::string& name) override {
    Answer out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      std::string why;
      switch (rc) {
        case EAI_NONAME:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
#endif
          why = std::string(kNoSuchHost);
          break;
        case EAI_AGAIN:
          // The resolver got no answer in time.
          out.timeout = true;
          why = "i/o timeout";
          break;
        case EAI_SYSTEM:
          why = std::strerror(errno);
          break;
        default:
          why = library::fd::LookupErrorText(rc);
      }
      out.err = errors::Errorf("lookup %s: %s", name, why);
      if (why == kNoSuchHost) out.err = errors::Mark(out.err, ErrNoSuchHost());
      return out;
    }
    for (addrinfo* p = res; p; p = p->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      const void* src = nullptr;
      if (p->ai_family == AF_INET) {
        src = &reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr;
      } else if (p->ai_family == AF_INET6) {
        src = &reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr;
      }
      if (src && ::inet_ntop(p->ai_family, src, buf, sizeof(buf))) out.addrs.emplace_back(buf);
    }
    ::freeaddrinfo(res);
    return out;
  }
};

LookupResult Failed(ErrMsg err) {
  LookupResult r;
  r.err = std::move(err);
  return r;
}

std::mutex default_mu;
std::shared_ptr<Lookup> default_lookup;

}  // namespace

std::shared_ptr<Resolver> SystemResolver() { return std::make_shared<SystemResolverImpl>(); }

Lookup::Lookup(std::shared_ptr<Resolver> resolver, library::clock::Clock* clk,
               lastcheck::Table* table)
    : resolver_(resolver ? std::move(resolver) : SystemResolver()),
      clock_(clk ? clk : &library::clock::Default()),
      table_(table ? table : &lastcheck::Default()) {}

LookupResult Lookup::LookupNameToIP(const Context& ctx, const std::string& query) {
  auto last = table_->GetCacheEntry(ctx, kQueryType, query);
  if (last.found && clock_->Now().Sub(last.lastCheckAt) < kRecentlyChecked) {
    log::Debugf(ctx, "skipping LookupNameToIP - recently checked query:%v lastCheckAt:%v", query,
                last.lastCheckAt);
    LookupResult r;
    r.skipped = true;
    return r;
  }
  LookupResult r =
      lookupByFunc(ctx, query, [this](const Context& c, const std::string& q, AddressSet& set) {
        return lookupIP(c, q, set);
      });
  if (!r.err) table_->SetCacheEntry(ctx, kQueryType, query, clock_->Now());
  return r;
}

bool Lookup::Pause(const Context& ctx) { return clock_->SleepFor(kLookupSpacing, ctx.StopToken()); }

LookupResult Lookup::lookupByFunc(const Context& ctx, const std::string& query,
                                  const LookupFunc& lookup) {
  AddressSet current;
  AddressSet previous = current;
  // One look-up after the spacing; an error (or the end of the wait) ends the run.
  auto step = [&]() -> ErrMsg {
    if (!Pause(ctx)) return errors::Wrap(ctx.Err(), "DNS lookup stopped");
    return lookup(ctx, query, current);
  };
  for (int passes = 0; passes < kMaxPasses; ++passes) {
    if (ErrMsg err = step()) return Failed(err);
    if (current == previous) {
      for (int i = 0; i < kConfirmLookups; ++i) {
        if (ErrMsg err = step()) return Failed(err);
      }
      if (current == previous) break;
    }
    previous = current;
  }
  LookupResult r;
  r.addrs.assign(current.begin(), current.end());
  return r;
}

ErrMsg Lookup::lookupIP(const Context& ctx, const std::string& query, AddressSet& set) {
  Answer a = resolver_->Resolve(ctx, query);
  if (a.err) {
    return a.timeout ? errors::Wrap(a.err, "error Timeout") : errors::Wrap(a.err, "error LookupIP");
  }
  set.insert(a.addrs.begin(), a.addrs.end());
  log::Debugf(ctx, "LookupAddrToIP - query:%v results:%+v\n", query,
              std::vector<std::string>(set.begin(), set.end()));
  return nullptr;
}

std::shared_ptr<Lookup> Default() {
  std::lock_guard lock(default_mu);
  if (!default_lookup) default_lookup = std::make_shared<Lookup>();
  return default_lookup;
}

void SetDefault(std::shared_ptr<Lookup> lookup) {
  std::lock_guard lock(default_mu);
  default_lookup = std::move(lookup);
}

LookupResult LookupNameToIP(const Context& ctx, const std::string& query) {
  return Default()->LookupNameToIP(ctx, query);
}

}  // namespace collector::dns
