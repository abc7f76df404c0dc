#include "agent/client/collectorclient/messagebound.h"

#include <algorithm>
#include <array>

#include "collector/log/kind.h"
#include "collector/log/log.h"
#include "internal/messagetypes/messagetypes.h"
#include "platform/process/output.h"

namespace agent::client::collectorclient {
namespace {

namespace changeservice = internal::messagetypes::changeservice;
namespace log = collector::log;

// A text field's number and length in the record encoding, at most.
constexpr std::size_t kTextOverhead = 16;

// The free texts of a record, in the order in which they are given room.
constexpr std::array<std::string_view, 4> kTextNames = {"Content", "Raw", "DiffContent",
                                                        "PrevContent"};
std::array<std::string*, 4> TextsOf(changeservice::ChangeData& cd) {
  return {&cd.Gateway().Content, &cd.Raw, &cd.Gateway().DiffContent, &cd.PreviousData.PrevContent};
}

std::size_t TextSize(const std::string& text) {
  return text.empty() ? 0 : text.size() + kTextOverhead;
}

// The start of text, cut at a character's start, and the note, within room bytes (the note
// alone when room holds no more).
std::string CutText(std::string text, std::string_view field, std::size_t room) {
  const std::size_t total = text.size();
  const std::size_t note = RecordCutNote(field, total, total).size() + 1;
  std::size_t keep = std::min(total, room > note ? room - note : 0);
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xc0) == 0x80) --keep;
  std::string kept = text.substr(0, keep);
  std::string().swap(text);  // the whole text goes before anything more is made
  return platform::process::WithCutNote(std::move(kept), RecordCutNote(field, total, keep));
}

}  // namespace

std::string RecordCutNote(std::string_view field, std::size_t total, std::size_t kept) {
  return "[" + std::string(field) + " cut: the record's " + std::string(field) + " held " +
         std::to_string(total) + " bytes; " + std::to_string(total - kept) +
         " bytes after the first " + std::to_string(kept) +
         " were dropped to fit the collector's message limit of " + std::to_string(kMaxMessage) +
         " bytes]";
}

std::vector<std::vector<std::shared_ptr<changeservice::ChangeData>>> FitChanges(
    const internal::tolmapi::Context& ctx,
    const std::vector<std::shared_ptr<changeservice::ChangeData>>& changes, std::size_t budget) {
  static log::Kind cut_kind("change record cut to fit a message");
  std::vector<std::vector<std::shared_ptr<changeservice::ChangeData>>> out;
  // One encoder for the list describes the record types once, as the list's own stream does.
  internal::messagetypes::Encoder enc;
  std::size_t used = 0;
  for (const auto& cd : changes) {
    std::size_t size = 0;
    if (cd) {
      // The record is measured without its free texts, which are only counted.
      const auto texts = TextsOf(*cd);
      std::array<std::string, 4> held;
      for (std::size_t i = 0; i < texts.size(); ++i) held[i] = std::exchange(*texts[i], {});
      (void)enc.Encode(*cd);
      const std::size_t rest = enc.Take().size();
      size = rest;
      for (const auto& t : held) size += TextSize(t);
      if (size > budget) {
        std::size_t room = budget > rest ? budget - rest : 0;
        std::string cut;
        for (std::size_t i = 0; i < held.size(); ++i) {
          if (TextSize(held[i]) > room) {
            cut += (cut.empty() ? "" : ", ") + std::string(kTextNames[i]) + " of " +
                   std::to_string(held[i].size()) + " bytes";
            held[i] = CutText(std::move(held[i]), kTextNames[i],
                              room > kTextOverhead ? room - kTextOverhead : 0);
          }
          room -= std::min(room, TextSize(held[i]));
        }
        size = rest;
        for (const auto& t : held) size += TextSize(t);
        log::Warnf(log::Limited(ctx, cut_kind),
                   "change record cut to fit the collector's message limit of %v bytes - "
                   "resource:%v cut:%v",
                   kMaxMessage, cd->Gateway().Resource, cut);
      }
      for (std::size_t i = 0; i < texts.size(); ++i) *texts[i] = std::move(held[i]);
    }
    if (!out.empty() && used + size <= budget) {
      out.back().push_back(cd);
      used += size;
    } else {
      out.push_back({cd});
      used = size;
    }
  }
  return out;
}

}  // namespace agent::client::collectorclient
