// Helpers shared by the repository's source files.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/tolmapi/context.h"
#include "library/clock/clock.h"
#include "library/errors/errors.h"

namespace internal::tolmes::escrud::detail {

// Adds the time from its making to its end to the request's store time.
class StoreTimer {
 public:
  explicit StoreTimer(const internal::tolmapi::Context& ctx);
  ~StoreTimer();
  StoreTimer(const StoreTimer&) = delete;
  StoreTimer& operator=(const StoreTimer&) = delete;

 private:
  const internal::tolmapi::Context& ctx_;
  library::clock::SteadyTime start_;
};

// JSON indented by two blanks, every line after the first led by two blanks more.
std::string Indented(const nlohmann::json& j);
// Identifiers (a letter or "_", then letters, digits and "_") joined by single dots: the field
// names and parameter paths that may stand inside a script text.
bool IsDottedIdentifier(std::string_view text);
library::errors::ErrMsg Deserializing(const library::errors::PlainErr& err,
                                      const std::string& index_type);

}  // namespace internal::tolmes::escrud::detail
