#include "library/mapstring/mapstring.h"

namespace library::mapstring {

jsonconv::MapResult MapString::ToMap() const { return jsonconv::JsonToMap(*this); }

MapStrResult MapString::ToMapStr() const {
  auto [map, err] = ToMap();
  if (err) return {{}, err};
  return {jsonconv::MapIfToMapStr(map), nullptr};
}

jsonconv::ValueResult MapString::Get(std::string_view name) const {
  auto [map, err] = ToMap();
  if (err) return {jsonconv::Value(), err};
  auto it = map.find(name);
  if (it == map.end()) return {jsonconv::Value(), nullptr};
  return {std::move(it->second), nullptr};
}

jsonconv::TextResult MapString::Put(std::string_view name, jsonconv::Value value) const {
  auto [map, err] = ToMap();
  if (err) return {std::string(), err};
  map.insert_or_assign(std::string(name), std::move(value));
  return jsonconv::MapToJson(map, false);
}

MapString NewMapString(const jsonconv::Object& map) {
  return MapString(jsonconv::MapToJson(map, false).text);
}

MapString NewMapString(const std::map<std::string, std::string>& map) {
  return MapString(jsonconv::MapStrToJson(map, false).text);
}

}  // namespace library::mapstring
