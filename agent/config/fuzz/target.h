// The configuration file reader's fuzzing step, shared by the libFuzzer target
// (config_fuzz.cpp) and the replay of the kept inputs in the normal tests.
//
// An input is the text of an agent.yml. It is read as the agent reads its file (the sections,
// then the YAML of the section "agent"); a text that reads is checked as at start-up and
// rewritten as the agent writes it back, and the rewritten text must read back to the same
// record, so that a file the agent wrote never stops its next start. (YAML is Unicode: a value
// holding bytes that are not UTF-8 is read as it stands but cannot be written so, and comes
// back with U+FFFD in their place; the record is compared for texts that are UTF-8.)
#pragma once

#include <cstdlib>
#include <string_view>

#include "agent/config/config.h"
#include "library/stringconv/stringconv.h"

namespace agent::config::fuzz {

inline bool SameRecord(const AgentConfig& a, const AgentConfig& b) {
  return a.MonitorsLastChecked == b.MonitorsLastChecked &&
         a.DiscoveryLastChecked == b.DiscoveryLastChecked && a.APIKey == b.APIKey &&
         a.MergeID == b.MergeID && a.CollectorFQDN == b.CollectorFQDN &&
         a.CollectorPort == b.CollectorPort && a.DeviceIDs == b.DeviceIDs;
}

inline bool IsUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto r = library::stringconv::DecodeRune(s, i);
    if (r.c == U'\uFFFD' && s.substr(i, 3) != "\xEF\xBF\xBD") return false;
    i += r.len;
  }
  return true;
}

inline void FuzzOne(std::string_view text) {
  if (ReadConfigText(text)) return;
  (void)CheckAPIKey(Agent().APIKey);
  (void)CheckPort(Agent().CollectorPort);
  const AgentConfig first = Agent();
  auto [rewritten, err] = ConfigText(text);
  if (err) return;  // reported as an error: nothing is written
  if (ReadConfigText(rewritten)) std::abort();
  if (IsUTF8(text) && !SameRecord(first, Agent())) std::abort();
}

}  // namespace agent::config::fuzz
