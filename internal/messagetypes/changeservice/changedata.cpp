#include "internal/messagetypes/changeservice/changedata.h"

#include <functional>
#include <nlohmann/json.hpp>

#include "internal/messagetypes/nameowner/nameowner.h"
#include "library/format/format.h"
#include "library/stringconv/fold.h"
#include "library/stringconv/stringconv.h"

namespace internal::messagetypes::changeservice {
namespace {

std::string Platform(const std::string& platform, const std::string& version) {
  if (platform.empty()) return {};
  return library::format::Sprintf("%v (%v)", platform, version);
}

// The text of a value that is not text: its type in angle brackets.
template <class T>
std::string Placeholder() {
  return "<" + library::format::TypeName<T>() + " Value>";
}

template <class T>
std::string AsText(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    return Placeholder<T>();
  }
}

// The field called name, embedded records included, as text.
template <class R>
bool FindField(const R& rec, std::string_view name, std::string* out) {
  bool found = false;
  library::record::ForEachField(rec, [&](const auto& field, const auto& value) -> bool {
    using F = std::remove_cvref_t<decltype(value)>;
    if (field.name == name) {
      *out = AsText(value);
      found = true;
      return false;
    }
    if constexpr (library::record::IsRecord<F>) {
      if (field.Has(library::record::kEmbedded) && FindField(value, name, out)) {
        found = true;
        return false;
      }
    }
    return true;
  });
  return found;
}

template <class R>
using Accessors = std::map<std::string_view, std::function<std::string(const R&)>>;

#define ACCESSOR(name)                                 \
  {                                                    \
#name, [](const R& r) { return AsText(r.name()); } \
  }

template <class R>
const Accessors<R>& AccessorTable() {
  static const Accessors<R> table = {
      ACCESSOR(GetServiceNameOwner), ACCESSOR(GetEntryID),
      ACCESSOR(GetAliasID),          ACCESSOR(GetMergeID),
      ACCESSOR(GetActionDataType),   ACCESSOR(GetAlias),
      ACCESSOR(GetPlatform),         ACCESSOR(GetOSPlatform),
      ACCESSOR(GetOSVersion),        ACCESSOR(GetTimestamp),
      ACCESSOR(GetStatus),           ACCESSOR(GetAddress),
      ACCESSOR(GetContainerID),      ACCESSOR(GetResource),
      ACCESSOR(GetChangeRequestID),  ACCESSOR(GetTag),
      ACCESSOR(GetParams),           ACCESSOR(GetExecuteHistory),
  };
  return table;
}
#undef ACCESSOR

template <class R>
std::string FieldValue(const R& rec, std::string_view name, std::string_view value) {
  if (value.size() >= 2 && value.substr(value.size() - 2) == "()") {
    const auto& table = AccessorTable<R>();
    auto it = table.find(value.substr(0, value.size() - 2));
    if (it != table.end()) return it->second(rec);
    // No accessor of that name: nothing to give.
    return {};
  }
  if (!value.empty()) return std::string(value);
  std::string out;
  FindField(rec, name, &out);
  return out;
}

}  // namespace

std::string DisplayTime(const Time& t) { return t.Format("Mon Jan 2, 15:04:05 MST"); }

std::string ChangeGatewayData::GetServiceNameOwner() const {
  return nameowner::CreateNameOwner(ServiceName, ServiceOwner);
}

std::string ChangeGatewayData::GetPlatform() const { return Platform(OSPlatform, OSVersion); }

std::string ChangeGatewayData::GetFieldValue(std::string_view name, std::string_view value) const {
  return FieldValue(*this, name, value);
}

bool ChangeData::AppendChangeID(const std::string& change_id) {
  if (change_id.empty()) return false;
  auto& ids = Gateway().ChangeRequestID;
  for (const auto& id : ids) {
    if (library::stringconv::EqualFold(id, change_id)) return false;
  }
  ids.push_back(change_id);
  return true;
}

bool ChangeData::RemoveChangeID(const std::string& change_id) {
  auto& ids = Gateway().ChangeRequestID;
  const auto before = ids.size();
  std::erase_if(
      ids, [&](const std::string& id) { return library::stringconv::EqualFold(id, change_id); });
  return ids.size() != before;
}

std::string ChangeData::GetRawContent() const {
  return Raw == kSameAsContent ? Gateway().Content : Raw;
}

void ChangeData::SetRaw(const std::string& raw, const std::string& content) {
  Raw = raw == content ? std::string(kSameAsContent) : raw;
}

void ChangeData::InitPrev(const ChangeData& prev) {
  const auto& g = prev.Gateway();
  auto& p = PreviousData;
  p.PrevEntryID = g.EntryID;
  p.PrevTimestamp = g.Timestamp;
  p.PrevModifiedAt = g.ModifiedAt;
  p.PrevFiletype = g.Filetype;
  p.PrevPermission = g.Permission;
  p.PrevOwner = g.Owner;
  p.PrevGroup = g.Group;
  p.PrevSecurity = g.Security;
  p.PrevSize = g.Size;
  p.PrevChecksum = g.Checksum;
  p.PrevContent = g.Content;
}

std::string GetValidationType(const ChangeData& cd, const std::string& validation_type) {
  if (!validation_type.empty()) return validation_type;
  if (!cd.Gateway().ChangeRequestID.empty()) return "planned";
  return "unplanned";
}

std::string AutomationGatewayData::GetServiceNameOwner() const {
  return nameowner::CreateNameOwner(AutomationName, AutomationOwner);
}

std::string AutomationGatewayData::GetPlatform() const { return Platform(OSPlatform, OSVersion); }

std::map<std::string, pending::EncryptedString> AutomationGatewayData::GetParams() const {
  std::map<std::string, pending::EncryptedString> out;
  const auto doc = nlohmann::json::parse(ResultParams_raw, nullptr, false);
  if (!doc.is_object()) return out;
  for (const auto& [k, v] : doc.items())
    out[k] = pending::EncryptedString(v.is_string() ? v.get<std::string>() : v.dump());
  return out;
}

std::string AutomationGatewayData::GetFieldValue(std::string_view name,
                                                 std::string_view value) const {
  return FieldValue(*this, name, value);
}

}  // namespace internal::messagetypes::changeservice
