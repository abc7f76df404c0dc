#include "parser-service/parser/content/content.h"

#include "library/stringconv/stringconv.h"

namespace parser_service::parser::content {

BlockResult GetContentBlock(const Context& ctx, feedback::Feedbacks* fb, const RegexString& start,
                            bool startInclude, const RegexString& end, bool endInclude,
                            std::string_view content) {
  feedback::Feedbacks local;
  if (fb == nullptr) fb = &local;

  std::size_t begin = 0;
  if (!start.empty()) {
    fb->Info(ctx, "Filter Content", "alert / values");
    auto [re, err] = start.Compile();
    if (err) return {std::string(), err};
    auto m = re.Find(content);
    if (!m) {
      fb->Warn(ctx, "Content block start", "unmatched contentStart:%v", start.String());
      return {};
    }
    fb->Info(ctx, "Content block start", "matched contentStart:%v", start.String());
    begin = startInclude ? m->Begin() : m->End();
  }

  std::size_t finish = content.size();
  if (!end.empty()) {
    auto [re, err] = end.Compile();
    if (err) return {std::string(), err};
    const std::string_view rest = content.substr(begin);
    auto m = re.Find(rest);
    if (!m) {
      fb->Warn(ctx, "Content block end", "unmatched contentEnd:%v", end.String());
      return {};
    }
    fb->Info(ctx, "Content block end", "matched contentEnd:%v", end.String());
    finish = begin + (endInclude ? m->End() : m->Begin());
  }

  if (begin < content.size() && finish >= begin && finish <= content.size()) {
    return {std::string(library::stringconv::TrimSpace(content.substr(begin, finish - begin))),
            nullptr};
  }
  return {};
}

}  // namespace parser_service::parser::content
