#include "internal/tolmapi/validationerrors/validationerrors.h"

#include <algorithm>
#include <set>

namespace internal::tolmapi::validationerrors {
namespace {

// The row of the entry, appended when missing.
ValidationRowError& FindRow(ValidationError& entry, int64_t row) {
  auto it = std::find_if(entry.RowErrors.begin(), entry.RowErrors.end(),
                         [row](const ValidationRowError& r) { return r.Row == row; });
  if (it != entry.RowErrors.end()) return *it;
  entry.RowErrors.push_back(ValidationRowError{row, {}});
  return entry.RowErrors.back();
}

void RebuildIndex(ValidationError& entry) {
  std::set<int64_t> rows;
  for (const auto& r : entry.RowErrors) rows.insert(r.Row);
  entry.RowErrorsIndex.assign(rows.begin(), rows.end());
}

// The entry under the parent field, started with the default help when there is none.
ValidationError& ParentEntry(ValidationErrors& v, const std::string& parent, std::string_view help,
                             std::string_view level) {
  auto [it, added] = v.try_emplace(parent);
  if (added) it->second.Help_ = ValidationHelp{std::string(help), std::string(level)};
  return it->second;
}

}  // namespace

void ValidationErrors::Error(const std::string& field) {
  const std::string key = field.empty() ? std::string("err") : field;
  Put(key, library::format::Sprintf("Please provide %v", key), kLevelError);
}

void ValidationErrors::Warn(const std::string& field) {
  Put(field, library::format::Sprintf("Please provide %v", field), kLevelWarn);
}

void ValidationErrors::Put(const std::string& key, std::string help, std::string_view level) {
  ValidationError entry;
  entry.Help_ = ValidationHelp{std::move(help), std::string(level)};
  insert_or_assign(key, std::move(entry));
}

void ValidationErrors::RowMsg(const std::string& parent, int64_t row, const std::string& field,
                              std::string help, std::string_view level) {
  ValidationError& entry =
      ParentEntry(*this, parent, level == kLevelWarn ? "row warning" : "row info", level);
  ValidationRowError& r = FindRow(entry, row);
  ValidationError message;
  message.Help_ = ValidationHelp{std::move(help), std::string(level)};
  r.Fields.insert_or_assign(field, std::move(message));
  RebuildIndex(entry);
}

void ValidationErrors::RowPath(const std::vector<ParentFieldRow>& path, size_t step,
                               const std::string& field, const std::string& help) {
  if (step >= path.size()) return;
  ValidationError& entry = ParentEntry(*this, path[step].ParentField, "row error", kLevelError);
  ValidationRowError& r = FindRow(entry, path[step].ParentRow);
  RebuildIndex(entry);
  if (step + 1 == path.size()) {
    ValidationError message;
    message.Help_ = ValidationHelp{help, std::string(kLevelError)};
    r.Fields.insert_or_assign(field, std::move(message));
    return;
  }
  r.Fields.RowPath(path, step + 1, field, help);
}

bool ValidationErrors::HasErrors() const {
  return std::any_of(begin(), end(),
                     [](const auto& kv) { return kv.second.Help_.Level == kLevelError; });
}

std::string ValidationErrors::String() const {
  std::string out;
  for (const auto& [field, entry] : *this) {
    out += library::format::Sprintf("%v: %v\n", field, entry.Help_.Help);
    for (const auto& row : entry.RowErrors) {
      for (const auto& [name, message] : row.Fields) {
        out += library::format::Sprintf("  %v, ", message.Help_.Help);
      }
      out += "\n";
    }
  }
  return out;
}

}  // namespace internal::tolmapi::validationerrors
