#include "collector/executor/commandcontent/commandcontent.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "collector/executor/commandcontent/termclean.h"
#include "library/format/format.h"
#include "library/jsonconv/jsonconv.h"
#include "library/regexstring/regexstring.h"
#include "library/stringconv/stringconv.h"

namespace collector::executor::commandcontent {

namespace errors = library::errors;
using library::stringconv::TrimSpace;

namespace {

// A whole text read as a signed decimal integer: an optional sign, then digits.
bool ParseInt(std::string_view s, int64_t* out) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

constexpr std::string_view kEndMarker = "tolm\\_end\\_";
constexpr std::string_view kTerminator = "\\_";
constexpr std::string_view kCouldNotChdir = "Could not chdir to home directory";
constexpr std::string_view kFailedResize = "\nfailed to resize tty, using default size";

// Where the first occurrence of needle (not empty) at or after pos begins, or npos.
std::size_t Find(std::string_view s, std::string_view needle, std::size_t pos = 0) {
  if (pos > s.size()) return std::string_view::npos;
  const void* hit = memmem(s.data() + pos, s.size() - pos, needle.data(), needle.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s.data())
             : std::string_view::npos;
}

// Where the last occurrence of needle (not empty) begins, or npos.
std::size_t FindLast(std::string_view s, std::string_view needle) {
  std::size_t last = std::string_view::npos;
  for (std::size_t at = Find(s, needle); at != std::string_view::npos;
       at = Find(s, needle, at + 1)) {
    last = at;
  }
  return last;
}

// The text after the last occurrence of marker, trimmed; the text itself without one.
std::string_view AfterLast(std::string_view text, std::string_view marker) {
  const std::size_t at = FindLast(text, marker);
  if (at == std::string_view::npos) return text;
  return TrimSpace(text.substr(at + marker.size()));
}

std::string_view RemoveCmdStartMarker(std::string_view text) {
  return AfterLast(text, kStartMarker);
}

std::string_view RemovePasswordPrefix(std::string_view text) {
  return AfterLast(text, kSudoPrompt);
}

std::string_view RemoveCmdEndMarker(std::string_view text, int64_t* exit_code) {
  const std::size_t at = FindLast(text, kEndMarker);
  if (at == std::string_view::npos) {
    *exit_code = -1;
    return text;
  }
  const std::size_t from = at + kEndMarker.size();
  const std::size_t term = Find(text, kTerminator, from);
  if (term == std::string_view::npos) {
    *exit_code = -1;
  } else {
    int64_t v = 0;
    *exit_code = ParseInt(text.substr(from, term - from), &v) ? v : 0;
  }
  return TrimSpace(text.substr(0, at));
}

std::string RemoveCouldNotChdir(std::string content) {
  if (!content.starts_with(kCouldNotChdir)) return content;
  const std::size_t nl = content.find('\n');
  if (nl == std::string::npos) return {};
  return content.substr(nl + 1);
}

std::string RemoveFailedTTYResize(std::string content) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at; (at = Find(content, kFailedResize, pos)) != std::string::npos;
       pos = at + kFailedResize.size()) {
    out.append(content, pos, at - pos);
  }
  if (pos == 0) return content;
  out.append(content, pos);
  return out;
}

// Every occurrence of from replaced by to; from is not empty.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at; (at = Find(s, from, pos)) != std::string_view::npos;) {
    if (out.empty()) out.reserve(s.size());
    out.append(s.data() + pos, at - pos);
    out.append(to);
    pos = at + from.size();
  }
  if (pos == 0) return std::string(s);
  out.append(s.data() + pos, s.size() - pos);
  return out;
}

// The pieces of s between line feeds (a text ending in one has an empty last piece).
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0;;) {
    const std::size_t nl = s.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(pos));
      break;
    }
    lines.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

std::string Stars(std::string_view value) {
  std::string out(value.size(), '*');
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\n') out[i] = '\n';
  }
  return out;
}

}  // namespace

std::string CleanLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (IsPlainTerminalLine(line)) {
      out.append(line);
    } else {
      out.append(CleanTerminalLine(line));
    }
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    pos = nl + 1;
  }
  return out;
}

CommandContent GetContentFromBuffers(const std::string* stdout_buf, const std::string* stderr_buf) {
  return GetContentFromString(stdout_buf ? std::string_view(*stdout_buf) : std::string_view(),
                              stderr_buf ? std::string_view(*stderr_buf) : std::string_view());
}

CommandContent GetContentFromString(std::string_view stdout_text, std::string_view stderr_text) {
  CommandContent result;
  const std::string out_clean = CleanLines(stdout_text);
  std::string_view out = RemoveCmdStartMarker(TrimSpace(out_clean));
  out = RemoveCmdEndMarker(out, &result.exit_code);
  std::string content(out);
  if (!stderr_text.empty()) {
    const std::string err_clean = CleanLines(stderr_text);
    std::string_view err = RemovePasswordPrefix(RemoveCmdStartMarker(TrimSpace(err_clean)));
    if (content.empty()) {
      content.assign(err);
    } else {
      content.push_back('\n');
      content.append(err);
    }
  }
  result.content = RemoveFailedTTYResize(RemoveCouldNotChdir(std::move(content)));
  return result;
}

namespace {

// Every capture group's text of every match of re masked by stars.
void MaskGroups(const library::regexstring::Regexp& re, std::string& content) {
  if (re.NumSubexp() == 0) return;
  struct Hit {
    std::string matched;
    std::string masked;
  };
  std::vector<Hit> hits;
  for (const auto& m : re.FindAll(content)) {
    Hit hit{std::string(m.Text()), std::string(m.Text())};
    for (std::size_t g = 1; g < m.Size(); ++g) {
      if (!m.Text(g).empty()) hit.masked = ReplaceStars(hit.masked, m.Text(g));
    }
    if (!hit.matched.empty() && hit.masked != hit.matched) hits.push_back(std::move(hit));
  }
  for (const auto& hit : hits) content = ReplaceAll(content, hit.matched, hit.masked);
}

}  // namespace

MaskResult ReplaceHideRegex(const std::vector<std::string>& regexes, std::string content) {
  if (regexes.empty() || content.empty()) return {std::move(content), nullptr};
  for (const auto& expr : regexes) {
    auto [re, err] = library::regexstring::Compile(expr);
    if (err) {
      return {std::move(content),
              errors::Wrapf(err, "Unable to compile parameter extract regex: %v", expr)};
    }
    MaskGroups(re, content);
  }
  return {std::move(content), nullptr};
}

std::string ReplaceHideRegexps(const std::vector<library::regexstring::Regexp>& regexes,
                             std::string content) {
  if (content.empty()) return content;
  for (const auto& re : regexes) MaskGroups(re, content);
  return content;
}

std::string ReplaceStars(std::string_view content, std::string_view value) {
  if (value.empty()) return std::string(content);
  return ReplaceAll(content, value, Stars(value));
}

std::string GenerateLogOutput(std::string_view label, std::string_view output) {
  namespace format = library::format;
  if (output.empty()) return format::Sprintf("begin %v (lines=0) - empty, skipping\n", label);
  std::vector<std::string_view> lines = SplitLines(output);
  std::string out = format::Sprintf("\n-------- begin %v (lines=%v)\n", label, lines.size());
  if (lines.size() < 22) {
    out.append(output);
    if (!output.ends_with('\n')) out.push_back('\n');
  } else {
    for (std::size_t i = 0; i < 10; ++i) out.append(lines[i]).push_back('\n');
    out.append("...\n");
    for (std::size_t i = lines.size() - 10; i < lines.size(); ++i)
      out.append(lines[i]).push_back('\n');
  }
  out.append(format::Sprintf("^^^^^^^^ end %v", label));
  return out;
}

std::string SortOutput(std::string_view content) {
  if (content.empty()) return {};
  if (auto [sorted, err] = library::jsonconv::SortJson(content); !err) return sorted;
  std::vector<std::string_view> lines = SplitLines(content);
  std::sort(lines.begin(), lines.end());
  std::string out;
  out.reserve(content.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

}  // namespace collector::executor::commandcontent
