#include "collector/lastcheck/lastcheck.h"

#include "library/runtime/installed.h"

namespace collector::lastcheck {

std::string CreateCacheEntryKey(std::string_view org_id, std::string_view query_type,
                                std::string_view query) {
  std::string key(org_id);
  key += '#';
  key += query_type;
  key += '#';
  key += query;
  return key;
}

Table::Table(library::clock::Clock& clock, library::clock::Duration lifetime,
             library::clock::Duration sweep)
    : clock_(clock), lifetime_(lifetime), sweep_(sweep), next_sweep_(clock.Steady() + sweep) {}

void Table::SweepLocked(library::clock::SteadyTime now) {
  if (now < next_sweep_) return;
  std::erase_if(items_, [&](const auto& kv) { return kv.second.expires <= now; });
  next_sweep_ = now + sweep_;
}

Found Table::GetCacheEntry(std::string_view org_id, std::string_view query_type,
                           std::string_view query) {
  const auto now = clock_.Steady();
  std::lock_guard lock(mu_);
  SweepLocked(now);
  auto it = items_.find(CreateCacheEntryKey(org_id, query_type, query));
  if (it == items_.end() || it->second.expires <= now) return {};
  return {it->second.entry.lastCheckAt, true};
}

void Table::SetCacheEntry(std::string_view org_id, std::string_view query_type,
                          std::string_view query, const library::clock::Time& last_check_at) {
  const cacheEntry entry{std::string(org_id), std::string(query_type), std::string(query),
                         last_check_at};
  setCacheEntry(&entry);
}

void Table::setCacheEntry(const cacheEntry* entry) {
  if (entry == nullptr) return;
  const auto now = clock_.Steady();
  std::lock_guard lock(mu_);
  SweepLocked(now);
  items_[CreateCacheEntryKey(entry->orgID, entry->queryType, entry->query)] =
      Item{*entry, now + lifetime_};
}

size_t Table::Size() {
  std::lock_guard lock(mu_);
  return items_.size();
}

namespace {
library::runtime::Installed<Table>& Slot() {
  static library::runtime::Installed<Table> slot(
      [] { return new Table(library::clock::Default()); });
  return slot;
}
}  // namespace

Table& Default() { return Slot().Get(); }
void Install(Table* table) { Slot().Install(table); }

}  // namespace collector::lastcheck
