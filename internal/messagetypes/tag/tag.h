// Tags of changes, automation runs and devices: a list of names beside a map of details.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "library/record/record.h"

namespace internal::messagetypes::tag {

inline constexpr std::string_view kTagTypeManual = "manual";
inline constexpr std::string_view kTagTypeDevice = "device";
inline constexpr std::string_view kTagTypeAutomation = "automation";

struct TagDetail {
  std::string Name;
  std::string TagType;
  std::string ChangeRequestID;

  bool Equals(const TagDetail& d) const {
    return Name == d.Name && TagType == d.TagType && ChangeRequestID == d.ChangeRequestID;
  }
  bool operator==(const TagDetail&) const = default;

  RECORD_FIELDS(TagDetail, FIELD(Name, library::record::kOmitEmpty),
                FIELD(TagType, library::record::kOmitEmpty),
                FIELD(ChangeRequestID, library::record::kOmitEmpty));
};

// Details by tag name.
using TagDetails = std::map<std::string, TagDetail>;

// Every detail of the map, in map order.
std::vector<TagDetail> List(const TagDetails& details);

struct TagEntry {
  std::vector<std::string> Tag;
  TagDetails TagDetail_flat;

  bool TagExists(const std::string& name);
  // Stores each detail under its name unless an equal one is there; true when one was stored.
  bool PutTagDetails(const std::vector<TagDetail>& tag_details);
  // Drops the names from Tag with their details; details of names not in Tag stay.
  void DeleteTagDetails(const std::vector<std::string>& tag_names);
  // Every name gets a detail ("manual" when it had none) and every detail's key a name.
  void Sync();

  bool operator==(const TagEntry&) const = default;

  RECORD_FIELDS(TagEntry, FIELD(Tag, library::record::kOmitEmpty),
                FIELD(TagDetail_flat, library::record::kOmitEmpty));
};

struct TagList {
  std::vector<std::string> tags;
  TagDetails details;
};

// Adds plain names of one tag type; names already present and empty names are skipped.
TagList AppendTag(const std::vector<std::string>& curr_tag, const TagDetails& curr_details,
                  const std::string& tag_type, const std::vector<std::string>& new_tags);
// Adds whole details, with the same rules.
TagList AppendTagDetail(const std::vector<std::string>& curr_tag, const TagDetails& curr_details,
                        const std::vector<TagDetail>& new_details);
std::vector<std::string> GetTagNames(const std::vector<TagDetail>& tags);
TagDetails GetTagDetails(const std::vector<TagDetail>& tags);

}  // namespace internal::messagetypes::tag
