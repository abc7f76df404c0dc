// The look-up of a watched DNS name: the set of every address the name resolves to within one
// run, asked of the resolver repeatedly until the set stops growing.
//
// A run sleeps 2 s before each look-up. The set only grows (it is the union of the answers);
// when a pass adds nothing, three more look-ups confirm it, and the set is stable when they add
// nothing either. At most 100 passes are made. A name looked up successfully in the last 300 s
// (as far as the last-checked table still holds it) is skipped. Every wait ends when the
// request context is cancelled.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "collector/lastcheck/lastcheck.h"
#include "internal/tolmapi/context.h"
#include "library/clock/clock.h"
#include "library/errors/errors.h"

namespace collector::dns {

using internal::tolmapi::Context;
using library::errors::ErrMsg;

// The query type of the last-checked table.
inline constexpr std::string_view kQueryType = "dns_name";
inline constexpr library::clock::Duration kRecentlyChecked = std::chrono::seconds(300);
inline constexpr library::clock::Duration kLookupSpacing = std::chrono::seconds(2);
inline constexpr int kMaxPasses = 100;
inline constexpr int kConfirmLookups = 3;
// What the error of a name that does not exist says, and what it Is.
inline constexpr std::string_view kNoSuchHost = "no such host";
const ErrMsg& ErrNoSuchHost();

// One answer of the resolver.
struct Answer {
  std::vector<std::string> addrs;  // text forms, IPv4 and IPv6
  ErrMsg err;
  bool timeout = false;  // err reports a time-out
};

// Resolves a name to all its IPv4 and IPv6 addresses. A name that does not exist gives an
// error that Is ErrNoSuchHost ("lookup NAME: no such host").
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Answer Resolve(const Context& ctx, const std::string& name) = 0;
};

// The host's resolver (getaddrinfo, all address families).
std::shared_ptr<Resolver> SystemResolver();

using AddressSet = std::set<std::string>;
// One look-up that adds the addresses it found to the set.
using LookupFunc = std::function<ErrMsg(const Context&, const std::string&, AddressSet&)>;

struct LookupResult {
  std::vector<std::string> addrs;  // sorted in ascending text order
  ErrMsg err;
  bool skipped = false;  // the name was checked recently: no list, no error
};

class Lookup {
 public:
  // resolver null: the host's. clk null: the process clock. table null: the process's
  // last-checked table.
  explicit Lookup(std::shared_ptr<Resolver> resolver = nullptr,
                  library::clock::Clock* clk = nullptr, lastcheck::Table* table = nullptr);

  // Skipped when the last-checked table holds a look-up of the query less than 300 s old;
  // otherwise the stable address set, recorded in the table when there was no error.
  LookupResult LookupNameToIP(const Context& ctx, const std::string& query);
  // The stabilising loop over lookup.
  LookupResult lookupByFunc(const Context& ctx, const std::string& query, const LookupFunc& lookup);
  // One resolution whose addresses go into the set; errors are wrapped with "error Timeout"
  // or "error LookupIP".
  ErrMsg lookupIP(const Context& ctx, const std::string& query, AddressSet& set);

 private:
  // Sleeps the look-up spacing; false when the context ended the wait.
  bool Pause(const Context& ctx);

  std::shared_ptr<Resolver> resolver_;
  library::clock::Clock* clock_;
  lastcheck::Table* table_;
};

// The process's look-up (the host's resolver, the process clock and last-checked table).
std::shared_ptr<Lookup> Default();
// Replaces the process's look-up (tests); null restores the default.
void SetDefault(std::shared_ptr<Lookup> lookup);

LookupResult LookupNameToIP(const Context& ctx, const std::string& query);

}  // namespace collector::dns
