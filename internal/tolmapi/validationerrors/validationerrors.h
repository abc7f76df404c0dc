// The form-validation answer of a service: per input field a help text with a level and, for
// fields that hold tables, per row the messages of that row's own fields, nested to any depth.
//
//   ValidationErrors v;
//   v.Error("Name");                                    // "Please provide Name", error
//   v.RowWarnMsg("Ports", 2, "Port", "%v is not a port", "x");
//   if (v.HasErrors()) ...
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "library/format/format.h"
#include "library/record/record.h"

namespace internal::tolmapi::validationerrors {

// "error", "warn" or "info".
using ValidationLevel = std::string;

inline constexpr std::string_view kLevelError = "error";
inline constexpr std::string_view kLevelWarn = "warn";
inline constexpr std::string_view kLevelInfo = "info";

struct ValidationHelp {
  std::string Help;
  ValidationLevel Level;
  RECORD_FIELDS(ValidationHelp, FIELD(Help), FIELD(Level));
};

struct ValidationError;

// One step of the path from a top-level table field down to a nested row.
struct ParentFieldRow {
  std::string ParentField;
  int64_t ParentRow = 0;
};

// Field name to its message. Every operation changes the map in place; an entry stored under a
// key replaces what was there, rows included.
class ValidationErrors : public std::map<std::string, ValidationError> {
 public:
  using std::map<std::string, ValidationError>::map;

  // "Please provide <field>" at error level, under "err" when the field is empty.
  void Error(const std::string& field);
  // "Please provide <field>" at warning level, under the field even when it is empty.
  void Warn(const std::string& field);

  template <class... A>
  void ErrorMsg(const std::string& field, std::string_view format, const A&... args) {
    Put(field.empty() ? std::string("err") : field, library::format::Sprintf(format, args...),
        kLevelError);
  }
  template <class... A>
  void WarnMsg(const std::string& field, std::string_view format, const A&... args) {
    Put(field, library::format::Sprintf(format, args...), kLevelWarn);
  }
  template <class... A>
  void InfoMsg(const std::string& field, std::string_view format, const A&... args) {
    Put(field, library::format::Sprintf(format, args...), kLevelInfo);
  }

  // An error message for the field of the row at the end of the path; every table field on the
  // way down gets (or keeps) its entry and the row. An empty path does nothing.
  template <class... A>
  void RowErrorMsg(const std::vector<ParentFieldRow>& path, const std::string& field,
                   std::string_view format, const A&... args) {
    RowPath(path, 0, field, library::format::Sprintf(format, args...));
  }
  template <class... A>
  void RowWarnMsg(const std::string& parent, int64_t row, const std::string& field,
                  std::string_view format, const A&... args) {
    RowMsg(parent, row, field, library::format::Sprintf(format, args...), kLevelWarn);
  }
  template <class... A>
  void RowInfoMsg(const std::string& parent, int64_t row, const std::string& field,
                  std::string_view format, const A&... args) {
    RowMsg(parent, row, field, library::format::Sprintf(format, args...), kLevelInfo);
  }

  // Whether a top-level entry is at error level (row messages are not looked at).
  bool HasErrors() const;
  // "<field>: <help>\n" per entry, each followed by "  <help>, " per field of each of its rows
  // and "\n" after each row; deeper rows are not printed.
  std::string String() const;

 private:
  void Put(const std::string& key, std::string help, std::string_view level);
  void RowMsg(const std::string& parent, int64_t row, const std::string& field, std::string help,
              std::string_view level);
  void RowPath(const std::vector<ParentFieldRow>& path, size_t step, const std::string& field,
               const std::string& help);
};

// The messages of one row of a table field.
struct ValidationRowError {
  int64_t Row = 0;
  ValidationErrors Fields;
  RECORD_FIELDS(ValidationRowError, FIELD(Row), FIELD(Fields));
};

struct ValidationError {
  ValidationHelp Help_;
  std::vector<ValidationRowError> RowErrors;
  std::vector<int64_t> RowErrorsIndex;  // each row of RowErrors once
  RECORD_FIELDS(ValidationError, EMBED(Help_), FIELD(RowErrors, library::record::kOmitEmpty),
                FIELD(RowErrorsIndex, library::record::kOmitEmpty));
};

}  // namespace internal::tolmapi::validationerrors
