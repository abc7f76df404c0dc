// When a query was last answered, kept for a short while so that callers can skip repeating
// it. In memory only; each entry lives one minute from the moment it is stored.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/tolmapi/tolmapi.h"
#include "library/clock/clock.h"

namespace collector::lastcheck {

inline constexpr library::clock::Duration kDefaultLifetime = std::chrono::minutes(1);
inline constexpr library::clock::Duration kSweepInterval = std::chrono::minutes(10);

struct cacheEntry {
  std::string orgID;
  std::string queryType;
  std::string query;
  library::clock::Time lastCheckAt;
};

// orgID "#" queryType "#" query.
std::string CreateCacheEntryKey(std::string_view org_id, std::string_view query_type,
                                std::string_view query);

struct Found {
  library::clock::Time lastCheckAt;
  bool found = false;
};

// The table; safe for use from many tasks at once.
class Table {
 public:
  explicit Table(library::clock::Clock& clock, library::clock::Duration lifetime = kDefaultLifetime,
                 library::clock::Duration sweep = kSweepInterval);

  // The time stored under the key when it has not expired.
  Found GetCacheEntry(std::string_view org_id, std::string_view query_type, std::string_view query);
  void SetCacheEntry(std::string_view org_id, std::string_view query_type, std::string_view query,
                     const library::clock::Time& last_check_at);
  // The same under the organisation id the context holds (empty when none).
  Found GetCacheEntry(const internal::tolmapi::Context& ctx, std::string_view query_type,
                      std::string_view query) {
    return GetCacheEntry(internal::tolmapi::GetOrgID(ctx), query_type, query);
  }
  void SetCacheEntry(const internal::tolmapi::Context& ctx, std::string_view query_type,
                     std::string_view query, const library::clock::Time& last_check_at) {
    SetCacheEntry(internal::tolmapi::GetOrgID(ctx), query_type, query, last_check_at);
  }
  // Stores the entry under its key for the lifetime, counted from now; null is ignored.
  void setCacheEntry(const cacheEntry* entry);
  size_t Size();

 private:
  struct Item {
    cacheEntry entry;
    library::clock::SteadyTime expires;
  };
  void SweepLocked(library::clock::SteadyTime now);

  library::clock::Clock& clock_;
  library::clock::Duration lifetime_;
  library::clock::Duration sweep_;
  std::mutex mu_;
  std::map<std::string, Item> items_;
  library::clock::SteadyTime next_sweep_;
};

// The table start-up installed; until then, one on the process clock.
Table& Default();
// Installs table as the process's (the caller keeps it alive while installed).
void Install(Table* table);

}  // namespace collector::lastcheck
