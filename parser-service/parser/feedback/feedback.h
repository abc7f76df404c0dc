// Step-by-step feedback of the output parsers: entries for test runs and debugging, each also
// written as a debug log line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/tolmapi/context.h"
#include "library/format/format.h"
#include "library/record/record.h"

namespace parser_service::parser::feedback {

using internal::tolmapi::Context;

struct FeedbackType {
  std::string Status;  // "INFO" or "WARN"
  std::string Step;
  std::string Summary;  // the message, after eight blanks per indent level
  std::string Detail;
  RECORD_FIELDS(FeedbackType, FIELD(Status), FIELD(Step), FIELD(Summary), FIELD(Detail));
};

class Feedbacks {
 public:
  bool Disabled = false;  // record nothing

  template <class... A>
  void Info(const Context& ctx, std::string_view step, std::string_view format, const A&... args) {
    if (Wanted(ctx)) append(ctx, "INFO", step, library::format::Sprintf(format, args...));
  }
  template <class... A>
  void Warn(const Context& ctx, std::string_view step, std::string_view format, const A&... args) {
    if (Wanted(ctx)) append(ctx, "WARN", step, library::format::Sprintf(format, args...));
  }

  const std::vector<FeedbackType>& Entries() const { return feedbacks; }

  RECORD_FIELDS(Feedbacks, FIELD(feedbacks), FIELD(indentLevel), FIELD(Disabled));

 private:
  // Entries are made unless disabled, when the log front end wants debug output (always in
  // the agent, which keeps no list of debug organisations) or the context is a test run.
  bool Wanted(const Context& ctx) const;
  void append(const Context& ctx, std::string_view status, std::string_view step,
              std::string message);

  std::vector<FeedbackType> feedbacks;
  int indentLevel = 0;
};

}  // namespace parser_service::parser::feedback
