#include "collector/discovery/access.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "collector/log/log.h"
#include "library/cidr/cidr.h"
#include "library/stringconv/integer.h"
#include "library/stringconv/stringconv.h"
#include "platform/platform.h"

namespace collector::discovery {
namespace {

namespace log = collector::log;
namespace access = internal::messagetypes::access;

// The process-wide counts of past success by credential id.
class AccessCache {
 public:
  static AccessCache& Get() {
    static auto* cache = new AccessCache;
    return *cache;
  }

  // The entry of the id, made with a count of 0 when there is none; two tasks that make the
  // entry of one id at once share one.
  std::shared_ptr<AccessCacheEntry> LoadOrStore(const std::string& id) {
    {
      std::shared_lock lock(mu_);
      if (auto it = entries_.find(id); it != entries_.end()) return it->second;
    }
    std::unique_lock lock(mu_);
    auto [it, made] = entries_.try_emplace(id, nullptr);
    if (made) it->second = std::make_shared<AccessCacheEntry>(id);
    return it->second;
  }

  std::shared_ptr<AccessCacheEntry> Load(const std::string& id) {
    std::shared_lock lock(mu_);
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second;
  }

  void Reset() {
    std::unique_lock lock(mu_);
    entries_.clear();
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<AccessCacheEntry>> entries_;
};

// Groups the list by a key, each group in incoming order, the groups in the order the keys
// give (greater first unless told otherwise), and hands each group to the next ordering.
template <class Key>
AccessList GroupBy(const AccessList& list, const std::function<Key(const AccessConfig&)>& key,
                   const std::function<AccessList(const AccessList&)>& next,
                   bool descending = true) {
  if (list.size() <= 1) return list;
  std::vector<std::pair<Key, AccessList>> groups;
  for (const auto& a : list) {
    const Key k = key(*a);
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == k; });
    if (it == groups.end()) {
      groups.emplace_back(k, AccessList{a});
    } else {
      it->second.push_back(a);
    }
  }
  std::stable_sort(groups.begin(), groups.end(), [&](const auto& x, const auto& y) {
    return descending ? y.first < x.first : x.first < y.first;
  });
  AccessList out;
  out.reserve(list.size());
  for (const auto& [k, group] : groups) {
    auto ordered = next(group);
    out.insert(out.end(), ordered.begin(), ordered.end());
  }
  return out;
}

AccessList removeFailedAccessIDs(const AccessList& list, const std::vector<std::string>& failed) {
  AccessList out;
  for (const auto& a : list) {
    if (std::find(failed.begin(), failed.end(), a->AccessID) == failed.end()) out.push_back(a);
  }
  return out;
}

AccessList removeInvalidAccessType(const AccessList& list, const DeviceConfig& device) {
  const auto [remote, local] = device.CheckDevicePropertiesType();
  if (remote && local) return list;
  AccessList out;
  for (const auto& a : list) {
    switch (a->CredentialType) {
      case access::CredentialTypeUserPass:
      case access::CredentialTypeSSHPKI:
        if (remote) out.push_back(a);
        break;
      case access::CredentialTypeLocal:
        if (local) out.push_back(a);
        break;
      default:
        break;
    }
  }
  return out;
}

AccessList removeInvalidLocalAccessUser(const Context& ctx, const AccessList& list,
                                        const DeviceConfig& device) {
  if (device.CheckDevicePropertiesType().first) return list;
  auto me = platform::Host()->CurrentUser();
  if (me.err) {
    (void)log::Errorf(ctx, "error getting current user - err:%v\n", me.err);
    return list;
  }
  AccessList out;
  for (const auto& a : list) {
    if (a->Username == me.value) out.push_back(a);
  }
  return out;
}

// Insertion by count, highest first: each entry moves in front of every earlier entry whose
// count is lower than or equal to its own, so equal counts come out in reverse incoming order.
constexpr size_t kInsertionLimit = 12;

AccessList sortByReference(const AccessList& list) {
  if (list.size() <= 1) return list;
  auto& cache = AccessCache::Get();
  std::map<std::string, std::shared_ptr<AccessConfig>> by_id;
  // Each count is read once, so that a count that changes meanwhile cannot upset the sort.
  std::vector<std::pair<uint32_t, std::shared_ptr<AccessCacheEntry>>> entries;
  entries.reserve(list.size());
  for (const auto& a : list) {
    auto entry = cache.LoadOrStore(a->AccessID);
    by_id.emplace(a->AccessID, a);
    entries.emplace_back(entry->References.load(std::memory_order_relaxed), std::move(entry));
  }
  if (entries.size() <= kInsertionLimit) {
    for (size_t i = 1; i < entries.size(); ++i) {
      for (size_t j = i; j > 0 && entries[j].first >= entries[j - 1].first; --j) {
        std::swap(entries[j], entries[j - 1]);
      }
    }
  } else {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& x, const auto& y) { return x.first > y.first; });
  }
  AccessList out;
  out.reserve(entries.size());
  for (const auto& [count, entry] : entries) out.push_back(by_id.at(entry->ID));
  return out;
}

// Kind groups: SSH key, then password, then local, then everything else.
int KindRank(const AccessConfig& a) {
  switch (a.CredentialType) {
    case access::CredentialTypeSSHPKI:
      return 0;
    case access::CredentialTypeUserPass:
      return 1;
    case access::CredentialTypeLocal:
      return 2;
    default:
      return 3;
  }
}

AccessList sortByAccessType(const AccessList& list) {
  return GroupBy<int>(list, KindRank, sortByReference, /*descending=*/false);
}

// The longest prefix among the credential's networks that hold the address; 0 for none.
int64_t Specificity(const Context& ctx, const AccessConfig& a, const std::string& addr) {
  int64_t best = 0;
  for (const auto& network : a.Networks) {
    auto in = library::cidr::InCIDR(addr, {network});
    if (in.err) {
      (void)log::Warn(ctx, in.err);
      continue;
    }
    if (!in.contained) continue;
    const auto slash = network.rfind('/');
    const std::string_view text = library::stringconv::TrimSpace(
        slash == std::string::npos ? std::string_view(network)
                                   : std::string_view(network).substr(slash + 1));
    const auto parsed = library::stringconv::TryParseInt64(text);
    if (!parsed) {
      (void)log::Errorf(ctx,
                        "invalid network definition for access credential - name:%v network:%v",
                        a.Name, network);
      continue;
    }
    best = std::max(best, *parsed);
  }
  return best;
}

AccessList sortByCIDR(const Context& ctx, const AccessList& list, const std::string& addr) {
  return GroupBy<int64_t>(
      list, [&](const AccessConfig& a) { return Specificity(ctx, a, addr); }, sortByAccessType);
}

AccessList sortByPriority(const Context& ctx, const AccessList& list, const std::string& addr) {
  return GroupBy<int64_t>(
      list, [](const AccessConfig& a) { return a.Priority; },
      [&](const AccessList& group) { return sortByCIDR(ctx, group, addr); });
}

std::shared_ptr<AccessConfig> BuiltIn(std::string_view name) {
  auto a = std::make_shared<AccessConfig>();
  a->CredentialType = access::CredentialTypeLocal;
  a->Name = std::string(name);
  return a;
}

}  // namespace

AccessList GetOrderedAccessForElement(const Context& ctx, const AccessList& accesses,
                                      const DeviceConfig& device,
                                      const std::vector<std::string>& failed_access_ids) {
  AccessList list = access::RemoveInvalidNetwork(device.Addr, accesses);
  list = removeFailedAccessIDs(list, failed_access_ids);
  list = removeInvalidAccessType(list, device);
  list = removeInvalidLocalAccessUser(ctx, list, device);
  list = sortByPriority(ctx, list, device.Addr);
  if (device.IsCollector() || device.IsProxy())
    list.push_back(BuiltIn(access::kCollectorLocalName));
  if (device.IsAgent()) list.push_back(BuiltIn(access::kAgentLocalName));
  return list;
}

void incReferenceAccessCacheEntry(const Context& ctx, const AccessConfig& a) {
  if (a.Name == access::kCollectorLocalName || a.Name == access::kAgentLocalName) return;
  auto entry = AccessCache::Get().Load(a.AccessID);
  if (!entry) {
    (void)log::Warnf(ctx, "missing AccessConfigCacheEntry for ID:%v Name:%v", a.AccessID, a.Name);
    return;
  }
  entry->References.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<AccessCacheEntry> LookupAccessCacheEntry(const std::string& id) {
  return AccessCache::Get().Load(id);
}

void ResetAccessCache() { AccessCache::Get().Reset(); }

}  // namespace collector::discovery
