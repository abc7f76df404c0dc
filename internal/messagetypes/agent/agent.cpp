#include "internal/messagetypes/agent/agent.h"

#include "collector/config/encrypt/encrypt.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/encryption/encryption.h"

namespace internal::messagetypes::agent {

namespace errors = library::errors;

namespace {

BytesResult EncryptPieces(std::span<const std::string_view> pieces) {
  auto ctx = collector::config::encrypt::EncryptCtx();
  if (!ctx) {
    return {{}, errors::Error("unable to encrypt message: no encryption context")};
  }
  // The context's own Encrypt swallows a failure into an empty text; the link must not send
  // that as if it were a body.
  auto [text, err] = library::encryption::EncryptPieces(ctx->apikey(), pieces);
  if (err) return {{}, errors::Wrap(err, "unable to encrypt message")};
  return {std::move(text), nullptr};
}

}  // namespace

BytesResult EncryptPayload(std::string_view encoded) {
  return EncryptPieces(std::span(&encoded, 1));
}

BytesResult EncryptPayload(const Pieces& encoded) { return EncryptPieces(encoded.Views()); }

BytesResult DecryptPayload(std::string_view body) {
  auto ctx = collector::config::encrypt::EncryptCtx();
  if (!ctx) {
    return {{}, errors::Error("unable to decrypt message: no encryption context")};
  }
  auto [clear, err] = ctx->DecryptBytes(body);
  if (err) return {{}, errors::Wrap(err, "unable to decrypt message")};
  return {std::move(clear), nullptr};
}

std::shared_ptr<::agent::RequestMsg> NewEnvelope(const internal::tolmapi::Context& ctx,
                                                 std::string type, std::string body) {
  auto msg = std::make_shared<::agent::RequestMsg>();
  msg->set_type(std::move(type));
  msg->set_traceid(internal::tolmapi::GetTraceID(ctx));
  msg->set_body(std::move(body));
  return msg;
}

}  // namespace internal::messagetypes::agent
