#include "parser-service/parser/feedback/feedback.h"

#include "collector/log/log.h"

namespace parser_service::parser::feedback {

bool Feedbacks::Wanted(const Context&) const { return !Disabled; }

void Feedbacks::append(const Context& ctx, std::string_view status, std::string_view step,
                       std::string message) {
  collector::log::Debugf(ctx, "%v - %v", step, message);
  std::string summary(static_cast<std::size_t>(indentLevel) * 8, ' ');
  summary += message;
  feedbacks.push_back(
      FeedbackType{std::string(status), std::string(step), std::move(summary), std::string()});
}

}  // namespace parser_service::parser::feedback
