#include "internal/messagetypes/configvar/configvar.h"

#include <re2/re2.h>

namespace internal::messagetypes::configvar {

std::string ConfigVar::GetUIValue() const {
  if (Value.empty()) return {};
  if (Value.IsEncrypted()) return "set";
  return Value.String();
}

library::errors::ErrMsg ConfigVar::IsNameValid() const {
  static const RE2 kNameRE(R"(^\w[\w\s-]*$)");
  if (RE2::PartialMatch(Name, kNameRE)) return nullptr;
  return library::errors::Errorf(
      "Invalid config variable name: %v. Only use letters, numbers, spaces and underscore", Name);
}

std::map<std::string, EncryptedString> ConfigVarMap::ToMap() const {
  std::map<std::string, EncryptedString> out;
  for (const auto& [name, v] : *this) {
    out[name] = v.Value.empty() ? EncryptedString(v.Default) : v.Value;
  }
  return out;
}

void ConfigVarMap::PutConfigVar(const std::string& name, const EncryptedString& value) {
  ConfigVar v;
  v.Name = name;
  v.Value = value;
  v.Encrypted = value.IsEncrypted();
  (*this)[name] = std::move(v);
}

}  // namespace internal::messagetypes::configvar
