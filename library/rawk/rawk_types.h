// The records of the declarative output extractor: a parser (`Rawk`), its rules (`RawkRule`)
// and the values a rule extracts (`RawkValue`), with their enumerations.
//
// A parser is plain data: it arrives inside the discovery configuration, decoded by field name,
// or is made in code through the builder operations below. Running it (rawk.cpp) only reads it,
// so one parser may be run by several threads at once.
//
//   Rawk p;
//   p.Init().SetMode(ModeExtractField);  // columns split at white space
//   p.AddLineRule("^[-d]", {{.Name = "owner", .Index = 3}}).SetType(ResultTypeList);
//   auto [map, rows, next, err] = p.Run(output, 0, nullptr, {});
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "library/errors/errors.h"
#include "library/rawk/result_list.h"
#include "library/rawk/result_row.h"
#include "library/record/record.h"
#include "library/regexstring/regexstring.h"

namespace library::rawk {

// A regular expression held as text (RE2 syntax with named groups).
using RegexString = regexstring::RegexString;

// How a line rule gets its fields.
enum RawkMode : int64_t {
  ModeExtractRegex = 0,  // from the groups of the rule's expression
  ModeExtractField = 1,  // by splitting the line into columns
};

// Where the values of a rule go.
enum ResultType : int64_t {
  ResultTypeString = 0,  // the result map, replacing what was there
  ResultTypeConcat = 1,  // appended to the value in the result map
  ResultTypeList = 2,    // the current row of the result list
  ResultTypeIgnore = 3,  // nowhere; a matching line rule makes the record ignored
};

// When a new row of the result list starts.
enum ResultListNewEntryMode : int64_t {
  ResultListNewEntryLine = 0,    // every non-blank record
  ResultListNewEntryManual = 1,  // only when a rule with ResultListNewEntry matches
};

// The state a run answers, telling the caller how to go on.
using NextState = std::string;
inline constexpr std::string_view kNextDone = "done";
inline constexpr std::string_view kNextRule = "nextrule";
inline constexpr std::string_view kNextCommand = "nextcommand";
inline constexpr std::string_view kNextFunction = "nextfunction";
inline constexpr std::string_view kNextClassifier = "nextclassifier";
inline constexpr std::string_view kNextErr = "err";

// One value a rule extracts.
struct RawkValue {
  std::string Name{};    // key the value is stored under
  int64_t Index = 0;     // first field taken; 0 is the whole match or line
  int64_t IndexEnd = 0;  // last field: 0 the same as Index, negative the last there is
  int64_t BeginPos = 0;  // first byte kept of the joined text (with EndPos)
  int64_t EndPos = 0;    // byte after the last kept; cut only when EndPos > BeginPos >= 0
  std::string Format{};  // applied after extraction; "_blank" stores the empty text
  std::vector<std::string> Value{};      // arguments of Format; "$name" names a stored value
  std::string PostFormat{};              // applied to every finished row and to the result map
  std::vector<std::string> PostValue{};  // arguments of PostFormat
  int64_t RequireMinLength = 0;          // a shorter trimmed value is stored empty

  static constexpr std::string_view kTypeName = "rawk.RawkValue";
  RECORD_FIELDS(RawkValue, FIELD(Name), FIELD(Index), FIELD(IndexEnd), FIELD(BeginPos),
                FIELD(EndPos), FIELD(Format), FIELD(Value), FIELD(PostFormat), FIELD(PostValue),
                FIELD(RequireMinLength));
};

// A rule's column-count test, answered by IsNumFieldRequiredValid.
struct [[nodiscard]] NumFieldCheck {
  bool valid = false;
  errors::ErrMsg err;
};

// One rule of a parser.
struct RawkRule {
  RegexString Regex{};  // selects records (line rule) or is searched over the text (content rule)
  std::vector<RawkValue> Values{};
  NextState Next{};  // set when the rule has matched
  ResultType Type = ResultTypeString;
  bool ResultListNewEntry = false;  // a match starts a new row of the result list
  // A column-count condition such as ">= 3"; only the first entry counts, only in
  // ModeExtractField.
  std::vector<std::string> NumFieldRequired{};

  static constexpr std::string_view kTypeName = "rawk.RawkRule";
  RECORD_FIELDS(RawkRule, FIELD(Regex), FIELD(Values), FIELD(Next), FIELD(Type),
                FIELD(ResultListNewEntry), FIELD(NumFieldRequired));

  // Setters that chain.
  RawkRule& SetType(ResultType t);
  RawkRule& SetNext(NextState next);
  RawkRule& SetResultListNewEntry(bool on);
  RawkRule& SetNumFieldRequried(std::vector<std::string> conditions);

  // Whether count columns satisfy the column-count condition.
  NumFieldCheck IsNumFieldRequiredValid(int64_t count) const;
};

using ResultMap = std::map<std::string, std::string>;
// The caller's result map, shared so that a run changes it in place; null when there is none.
using ResultMapRef = std::shared_ptr<ResultMap>;

// Marks the failure of a run whose formatted values outgrew the bound set by its output's size;
// its text is "formatted values exceed the limit of N bytes for this output".
const errors::ErrMsg& ErrFormatBudget();

// What a run answers.
struct [[nodiscard]] RunResult {
  ResultMapRef resultMap;
  ResultList resultList;
  NextState next{};
  errors::ErrMsg err;
};

// What ExtractField answers.
struct ExtractResult {
  bool aborted = false;
  bool merging = false;
};

// A parser.
struct Rawk {
  RawkMode Mode = ModeExtractRegex;
  NextState Next{};  // answered once all RequiredFields have values
  bool NextOnRequiredFieldsDefined = false;
  std::vector<std::string> RequiredFields{};
  std::string RecordSeparator{};       // literal record separator; Init sets "\n"
  RegexString RecordSeparatorRegex{};  // when set, the records are its successive matches
  std::string FieldSeparator{};  // columns of ModeExtractField (empty: white space) and their joint
  std::string ConcatSeparator{};  // joint of an appended value; Init sets ";"
  std::string MergeSeparator{};   // joint once a concatenated value was stored by the same rule
  RegexString BeginRegex{};       // first record of the part that counts
  bool BeginRegexExclude = false;
  int64_t BeginSkip = 0;   // records dropped after the begin and end cuts
  RegexString EndRegex{};  // record that ends the part that counts
  bool EndRegexInclude = false;
  ResultListNewEntryMode ResultListNewEntry = ResultListNewEntryLine;
  std::vector<std::string> ResetValueKeys{};  // emptied in the result map before any rule runs
  std::vector<RawkRule> LineRules{};
  std::vector<RawkRule> ContentRules{};

  static constexpr std::string_view kTypeName = "rawk.Rawk";
  RECORD_FIELDS(Rawk, FIELD(Mode), FIELD(Next), FIELD(NextOnRequiredFieldsDefined),
                FIELD(RequiredFields), FIELD(RecordSeparator), FIELD(RecordSeparatorRegex),
                FIELD(FieldSeparator), FIELD(ConcatSeparator), FIELD(MergeSeparator),
                FIELD(BeginRegex), FIELD(BeginRegexExclude), FIELD(BeginSkip), FIELD(EndRegex),
                FIELD(EndRegexInclude), FIELD(ResultListNewEntry), FIELD(ResetValueKeys),
                FIELD(LineRules), FIELD(ContentRules));

  // Applies the parser to one command's output. resultMap, when given, is changed in place;
  // the rows found are appended to resultList.
  RunResult Run(std::string_view content, int64_t exitCode, ResultMapRef resultMap,
                ResultList resultList) const;

  // The work of one matched rule (used by Run).
  ExtractResult ExtractField(const RawkRule& rule, std::span<const std::string_view> fields,
                             bool merging, ResultMap& resultMap, ResultRow& currentRow) const;
  void FormatRule(const RawkRule& rule, ResultMap& m) const;
  void FormatRule(const RawkRule& rule, ResultRow& row) const;
  void PostFormatRules(ResultMap& m) const;
  void PostFormatRules(ResultRow& row) const;
  // True when any value of any line rule has a post format.
  bool CheckForPostProcessing() const;

  // Builder, for parsers made in code. References to rules stay valid until the next rule is
  // added to the same list.
  Rawk& Init();
  RawkRule& AddLineRule(RegexString regex, std::vector<RawkValue> values = {});
  RawkRule& AddContentRule(RegexString regex, std::vector<RawkValue> values = {});
  // Appends a rule that only carries post formats; answers the last line rule, or null when
  // given no values and there is none.
  RawkRule* AddPostRule(std::vector<RawkValue> values = {});
  Rawk& SetMode(RawkMode mode);
  Rawk& SetRecordSeparator(std::string sep);
  [[nodiscard]] errors::ErrMsg SetRecordSeparatorRegex(RegexString regex);
  Rawk& SetFieldSeparator(std::string sep);
  Rawk& SetConcatSeparator(std::string sep);
  Rawk& SetMergeSeparator(std::string sep);
  Rawk& SetBeginRegex(RegexString regex);
  Rawk& SetBeginRegexExclude(bool exclude);
  Rawk& SetBeginSkip(int64_t skip);
  Rawk& SetEndRegex(RegexString regex);
  Rawk& SetEndRegexInclude(bool include);
  Rawk& SetResultListNewEntry(ResultListNewEntryMode mode);
  Rawk& SetNextOnRequiredFieldsDefined(NextState next, std::vector<std::string> fields);
  Rawk& ResetKeys(std::vector<std::string> keys);
};

}  // namespace library::rawk
