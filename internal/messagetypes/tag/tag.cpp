#include "internal/messagetypes/tag/tag.h"

#include <set>

namespace internal::messagetypes::tag {

std::vector<TagDetail> List(const TagDetails& details) {
  std::vector<TagDetail> out;
  out.reserve(details.size());
  for (const auto& [name, d] : details) out.push_back(d);
  return out;
}

bool TagEntry::TagExists(const std::string& name) { return TagDetail_flat.contains(name); }

bool TagEntry::PutTagDetails(const std::vector<TagDetail>& tag_details) {
  bool stored = false;
  for (const auto& d : tag_details) {
    auto it = TagDetail_flat.find(d.Name);
    if (it != TagDetail_flat.end() && it->second.Equals(d)) continue;
    TagDetail_flat[d.Name] = d;
    stored = true;
  }
  return stored;
}

void TagEntry::DeleteTagDetails(const std::vector<std::string>& tag_names) {
  const std::set<std::string> drop(tag_names.begin(), tag_names.end());
  std::vector<std::string> kept;
  for (auto& name : Tag) {
    if (drop.contains(name)) {
      TagDetail_flat.erase(name);
    } else {
      kept.push_back(std::move(name));
    }
  }
  Tag = std::move(kept);
}

void TagEntry::Sync() {
  std::vector<std::string> names;
  TagDetails details;
  for (const auto& name : Tag) {
    names.push_back(name);
    auto it = TagDetail_flat.find(name);
    if (it != TagDetail_flat.end()) {
      details[name] = it->second;
    } else {
      details[name] = TagDetail{name, std::string(kTagTypeManual), ""};
    }
  }
  for (const auto& [key, d] : TagDetail_flat) {
    if (details.contains(key)) continue;
    names.push_back(key);
    details[key] = d;
  }
  Tag = std::move(names);
  TagDetail_flat = std::move(details);
}

namespace {
template <class E, class Make>
TagList Append(const std::vector<std::string>& curr_tag, const TagDetails& curr_details,
               const std::vector<E>& entries, Make make) {
  TagList out{curr_tag, curr_details};
  std::set<std::string> seen(curr_tag.begin(), curr_tag.end());
  for (const auto& e : entries) {
    TagDetail d = make(e);
    if (d.Name.empty() || seen.contains(d.Name)) continue;
    seen.insert(d.Name);
    out.tags.push_back(d.Name);
    out.details[d.Name] = std::move(d);
  }
  return out;
}
}  // namespace

TagList AppendTag(const std::vector<std::string>& curr_tag, const TagDetails& curr_details,
                  const std::string& tag_type, const std::vector<std::string>& new_tags) {
  return Append(curr_tag, curr_details, new_tags, [&](const std::string& name) {
    return TagDetail{name, tag_type, ""};
  });
}

TagList AppendTagDetail(const std::vector<std::string>& curr_tag, const TagDetails& curr_details,
                        const std::vector<TagDetail>& new_details) {
  return Append(curr_tag, curr_details, new_details, [](const TagDetail& d) { return d; });
}

std::vector<std::string> GetTagNames(const std::vector<TagDetail>& tags) {
  std::vector<std::string> out;
  out.reserve(tags.size());
  for (const auto& t : tags) out.push_back(t.Name);
  return out;
}

TagDetails GetTagDetails(const std::vector<TagDetail>& tags) {
  TagDetails out;
  for (const auto& t : tags) out[t.Name] = t;
  return out;
}

}  // namespace internal::messagetypes::tag
