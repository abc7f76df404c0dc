// The process-wide encryption state: the default IV text, the API key and the current
// encryption context built from them. The agent configuration sets the key; the collector
// replaces the default IV text at run time.
//
// Readers take one snapshot (`Current`, or `EncryptCtx` alone) and use it throughout, so that
// they never see a new IV text with an old context.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "library/encryption/encryption.h"

namespace collector::config::encrypt {

using library::encryption::EncryptContext;

// The default IV text until the collector sends the one in use.
inline constexpr std::string_view kDefaultCipher = "5a3e9c17b2d84f60a1c7e49b03d6f28e";

struct State {
  std::string cipher;                         // the default IV text
  std::string apikey;                         // empty until the configuration sets it
  std::shared_ptr<const EncryptContext> ctx;  // none at start
};

// The current state, all three parts from one moment.
std::shared_ptr<const State> Current();
// The current encryption context, or none.
std::shared_ptr<const EncryptContext> EncryptCtx();
std::string cipher();
std::string apikey();

// Makes key the API key and rebuilds the context from the current default IV text and key.
void SetAPIKey(std::string key);
// Makes iv the default IV text and rebuilds the context from it and the current API key.
void SetCipher(std::string iv);

// Back to the start state (tests).
void Reset();

}  // namespace collector::config::encrypt
