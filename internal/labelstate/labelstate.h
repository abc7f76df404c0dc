// The jump table of a command list: each labelled command's position and how often a run has
// jumped to it. Service command sequences and automations share it.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "library/errors/errors.h"
#include "library/record/record.h"
#include "library/stringconv/stringconv.h"

namespace internal::labelstate {

// The label that ends a run; no command may carry it.
inline constexpr std::string_view kExitLabel = "exit";

struct LabelState {
  std::string Label;  // lower-cased, trimmed of white space
  int64_t Pos = 0;    // index in the full command list, disabled commands counted
  int64_t Count = 0;  // jumps taken to it during this run
  int64_t Max = 0;    // the most jumps allowed; 0 means no limit

  // Whether one more jump may be taken.
  bool CanJump() const { return Max == 0 || Count + 1 < Max; }

  bool operator==(const LabelState&) const = default;
  RECORD_FIELDS(LabelState, FIELD(Label), FIELD(Pos), FIELD(Count), FIELD(Max));
};

// Normalised label -> its state, shared by the steps of one run.
using LabelStates = std::map<std::string, std::shared_ptr<LabelState>>;

// The key a label is stored and looked up under.
inline std::string NormalizeLabel(std::string_view label) {
  return library::stringconv::ToLower(library::stringconv::TrimSpace(label));
}

// A command type that names its label and the limit of jumps to it.
template <class C>
concept LabelledCommand = requires(const C& c) {
  { c.GetLabel() } -> std::convertible_to<std::string>;
  { c.GetLabelMax() } -> std::convertible_to<int64_t>;
};

struct [[nodiscard]] LabelStatesResult {
  LabelStates states;
  library::errors::ErrMsg err;
};

// The table of a command list. A command labelled "exit" (any case, compared untrimmed) is
// refused with "Command Label '<label>' not permitted", returning the table built so far; a
// later command with the same normalised label replaces an earlier one.
template <LabelledCommand C>
LabelStatesResult CreateLabelStates(const std::vector<C>& commands) {
  LabelStatesResult out;
  for (size_t i = 0; i < commands.size(); ++i) {
    const std::string label = commands[i].GetLabel();
    if (label.empty()) continue;
    if (library::stringconv::ToLower(label) == kExitLabel) {
      out.err = library::errors::Errorf("Command Label '%v' not permitted", label);
      return out;
    }
    std::string key = NormalizeLabel(label);
    out.states.insert_or_assign(
        key, std::make_shared<LabelState>(
                 LabelState{key, static_cast<int64_t>(i), 0, commands[i].GetLabelMax()}));
  }
  return out;
}

}  // namespace internal::labelstate
