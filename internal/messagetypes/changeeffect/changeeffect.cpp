#include "internal/messagetypes/changeeffect/changeeffect.h"

namespace internal::messagetypes::changeeffect {

library::errors::ErrMsg SourceDef::InitSource() {
  if (SourceType == kServiceNow) return InitSourceServiceNow();
  return library::errors::Errorf("Unsupported pollertype:%v", PollerConfig.PollerType);
}

library::errors::ErrMsg SourceDef::InitSourceServiceNow() {
  PollerConfig.PollerType = std::string(kServiceNow);
  return nullptr;
}

bool SourceDef::HasActionByType(const ActionType& action_type) const {
  for (const auto& [name, p] : FieldProperties) {
    if (!p.Action.empty() && p.Action == action_type) return true;
  }
  return false;
}

std::pair<bool, ActionType> SourceDef::HasActionByField(const FieldName& field) const {
  auto it = FieldProperties.find(field);
  if (it == FieldProperties.end() || it->second.Action.empty()) return {false, {}};
  return {true, it->second.Action};
}

std::pair<bool, bool> SourceDef::IsEditable(const FieldName& field) const {
  auto it = FieldProperties.find(field);
  if (it == FieldProperties.end()) return {false, false};
  return {it->second.Editable, true};
}

std::pair<bool, bool> SourceDef::IsChoiceAllowedOnly(const FieldName& field) const {
  auto it = FieldProperties.find(field);
  if (it == FieldProperties.end()) return {false, false};
  return {it->second.ChoiceAllowedOnly, true};
}

std::vector<Choice> SourceDef::GetChoices(const FieldName& field) const {
  auto it = FieldProperties.find(field);
  return it == FieldProperties.end() ? std::vector<Choice>{} : it->second.Choices;
}

}  // namespace internal::messagetypes::changeeffect
