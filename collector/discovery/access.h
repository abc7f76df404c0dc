// The order in which a remote device's candidate credentials are tried.
//
// GetOrderedAccessForElement drops the credentials that cannot apply to the device (outside its
// networks, already failed for it, of the wrong kind, for another local user), orders the rest
// by priority, then by the longest of their networks that holds the device's address, then by
// kind (SSH key, password, local, others), then by past success, and appends the built-in local
// credentials last. Past success is counted per credential id, process-wide, in memory only:
// incReferenceAccessCacheEntry adds one after a validation succeeded with a credential found
// this way. Orderings and increments run on many tasks at once without a lock of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/messagetypes/access/access.h"
#include "internal/messagetypes/device/device.h"
#include "internal/tolmapi/context.h"

namespace collector::discovery {

using internal::tolmapi::Context;
using AccessConfig = internal::messagetypes::access::AccessConfig;
using DeviceConfig = internal::messagetypes::device::DeviceConfig;
using AccessList = std::vector<std::shared_ptr<AccessConfig>>;

// One credential's count of successful validations. Shared by the cache and the lists that
// order credentials; never removed while the process runs.
struct AccessCacheEntry {
  explicit AccessCacheEntry(std::string id) : ID(std::move(id)) {}
  const std::string ID;
  std::atomic<uint32_t> References{0};
};
using AccessCacheEntries = std::vector<std::shared_ptr<AccessCacheEntry>>;

// The candidates in the order to try them; see the file comment. Never fails: what cannot be
// read (the process's account, a network) is logged and passed over.
AccessList GetOrderedAccessForElement(const Context& ctx, const AccessList& accesses,
                                      const DeviceConfig& device,
                                      const std::vector<std::string>& failed_access_ids);

// Counts one more success for the credential; the built-in local ones are not counted, and one
// that never took part in an ordering by past success has no entry (a warning).
void incReferenceAccessCacheEntry(const Context& ctx, const AccessConfig& access);

// The cache entry of a credential id, or null; for tests and diagnostics.
std::shared_ptr<AccessCacheEntry> LookupAccessCacheEntry(const std::string& id);
// Empties the cache (tests).
void ResetAccessCache();

}  // namespace collector::discovery
