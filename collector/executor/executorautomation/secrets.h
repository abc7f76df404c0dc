// The secrets of a device run: what joins the texts that logs and records mask.
#pragma once

#include <string>
#include <vector>

#include "internal/tolmapi/context.h"
#include "library/encryption/encryption.h"

namespace collector::executor::executorautomation {

// The clear text of a value: decrypted with the process's encryption context when encrypted.
std::string Decrypt(const library::encryption::EncryptedString& v);
// The context with the texts added to its secrets (empty texts and ones listed already are
// left out).
internal::tolmapi::Context AddSecrets(const internal::tolmapi::Context& ctx,
                                      const std::vector<std::string>& more);
// The context with the passwords of its credential ("accessusername") among its secrets.
internal::tolmapi::Context WithCredentialSecrets(const internal::tolmapi::Context& ctx);

}  // namespace collector::executor::executorautomation
