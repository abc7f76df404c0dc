#include "internal/tolmvariables/varconstraint/varconstraint.h"

#include "library/cidr/cidr.h"
#include "library/regexstring/regexstring.h"
#include "library/stringconv/stringconv.h"

namespace internal::tolmvariables::varconstraint {

namespace ct = comparetype;
namespace errors = library::errors;
using library::stringconv::TrimSpace;

namespace {

// Value split at "," with every piece kept.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t c = s.find(',', pos);
    out.emplace_back(s.substr(pos, c == std::string_view::npos ? std::string_view::npos : c - pos));
    if (c == std::string_view::npos) break;
    pos = c + 1;
  }
  return out;
}

bool IsListType(std::string_view t) {
  return t == ct::kOneOf || t == ct::kNotOneOf || t == ct::kInCIDR || t == ct::kNotInCIDR;
}

}  // namespace

std::vector<std::string> VarConstraint::GetValues() const {
  if (!IsListType(MatchType)) return {};
  std::vector<std::string> out = SplitComma(Value);
  for (auto& piece : out) piece = std::string(TrimSpace(piece));
  return out;
}

std::pair<std::string, std::string> VarConstraint::GetStartEnd() const {
  if (MatchType != ct::kBetween && MatchType != ct::kNotBetween) return {};
  const std::vector<std::string> pieces = SplitComma(Value);
  if (pieces.size() != 2) return {};
  return {std::string(TrimSpace(pieces[0])), std::string(TrimSpace(pieces[1]))};
}

bool VarConstraint::Match(std::string_view v) const {
  const std::string_view t = MatchType;
  if (t == ct::kGt) return ct::Compare(">", v, Value);
  if (t == ct::kLt) return ct::Compare("<", v, Value);
  if (t == ct::kGte) return ct::Compare(">=", v, Value);
  if (t == ct::kLte) return ct::Compare("<=", v, Value);
  if (t == ct::kVgt) return ct::CompareVersion(">", v, Value);
  if (t == ct::kVlt) return ct::CompareVersion("<", v, Value);
  if (t == ct::kVgte) return ct::CompareVersion(">=", v, Value);
  if (t == ct::kVlte) return ct::CompareVersion("<=", v, Value);
  if (t == ct::kEqual) return ct::Compare("=", v, Value);
  if (t == ct::kNotEqual) return !ct::Compare("=", v, Value);
  if (t == ct::kEmpty) return v.empty();
  if (t == ct::kNotEmpty) return !v.empty();
  if (t == ct::kOneOf) return ct::IsOneOf(v, GetValues());
  if (t == ct::kNotOneOf) return !ct::IsOneOf(v, GetValues());
  if (t == ct::kRegex) return ct::MatchRegex(Value, v);
  if (t == ct::kNotRegex) return !ct::MatchRegex(Value, v);
  if (t == ct::kInCIDR) return ct::InCIDR(v, GetValues());
  if (t == ct::kNotInCIDR) return !ct::InCIDR(v, GetValues());
  if (t == ct::kPrefix) return v.starts_with(Value);
  if (t == ct::kNotPrefix) return !v.starts_with(Value);
  if (t == ct::kSuffix) return v.ends_with(Value);
  if (t == ct::kNotSuffix) return !v.ends_with(Value);
  if (t == ct::kContains) return v.find(Value) != std::string_view::npos;
  if (t == ct::kNotContains) return v.find(Value) == std::string_view::npos;
  if (t == ct::kBetween || t == ct::kNotBetween) {
    auto [start, end] = GetStartEnd();
    return ct::IsBetween(start, v, end) == (t == ct::kBetween);
  }
  return t == ct::kForceTrue;
}

errors::ErrMsg VarConstraint::Validate(const std::set<std::string>& group_names) const {
  const std::string_view t = MatchType;
  const std::string list_msg =
      "Missing value for '" + Name + "'. Requires comma separated list: <valueA>,<valueB>,...";
  if (t == ct::kGt || t == ct::kLt || t == ct::kGte || t == ct::kLte) {
    if (Value.empty()) return errors::UIError("Missing value for '" + Name + "'");
  } else if (t == ct::kOneOf || t == ct::kNotOneOf) {
    if (TrimSpace(Value).empty()) return errors::UIError(list_msg);
  } else if (t == ct::kRegex || t == ct::kNotRegex) {
    if (library::regexstring::RegexString(Value).Compile().err) {
      return errors::UIError("Invalid value for '" + Name + "'. Requires valid regex");
    }
  } else if (t == ct::kInCIDR || t == ct::kNotInCIDR) {
    if (TrimSpace(Value).empty()) return errors::UIError(list_msg);
    for (const std::string& piece : SplitComma(Value)) {
      if (library::cidr::InCIDR("", {std::string(TrimSpace(piece))}).err) {
        return errors::UIError("Invalid value for '" + Name +
                               "'. Requires CIDR network address e.g. 192.168.1.0/24");
      }
    }
  } else if (t == ct::kBetween || t == ct::kNotBetween) {
    if (SplitComma(Value).size() != 2) {
      return errors::UIError("Invalid value for '" + Name +
                             "'. Requires: <start_value>,<end_value>");
    }
  }
  if (!group_names.empty() && !group_names.contains(Name)) {
    return errors::UIErrorf("Capture Group Name '%v' not defined", Name);
  }
  return nullptr;
}

}  // namespace internal::tolmvariables::varconstraint
