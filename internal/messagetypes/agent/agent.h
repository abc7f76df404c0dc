// The payload codec of the collector link: a record travels as the body of an envelope
// message, first in the record encoding, then encrypted under the current encryption context.
//
//   auto [msg, err] = agent::NewRequestMsg(ctx, changes);   // Type "ChangeDataResult"
//   if (err) return err;                                    // nothing to send
//   ...
//   changeservice::ChangeDataResult got;
//   if (auto err = agent::DecodeRequest(*msg, got); err) ...
//
// A message's type is the bare name of its body's record type; a body handed over by
// reference has no type name, and the link client refuses to send it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "collector/grpc/protobuf/agent_pb.h"
#include "internal/messagetypes/messagetypes.h"
#include "internal/tolmapi/context.h"
#include "library/errors/errors.h"
#include "library/record/record.h"

namespace internal::messagetypes::agent {

using library::errors::ErrMsg;

struct [[nodiscard]] BytesResult {
  std::string bytes;
  ErrMsg err;
};

// The encrypted text form of encoded bytes under the current encryption context. Fails,
// giving no bytes, when there is no context or the encryption fails (an API key that is not
// 32 bytes long).
BytesResult EncryptPayload(std::string_view encoded);
// The same of an encoding in pieces, read where they stand.
BytesResult EncryptPayload(const Pieces& encoded);
// The clear bytes of a body under the current encryption context; failures are wrapped as
// "unable to decrypt message".
BytesResult DecryptPayload(std::string_view body);

// The bare name of T's record type; the empty text for a reference or a value that is not a
// record.
template <class T>
std::string TypeName() {
  if constexpr (library::record::IsRecord<T>) {
    return std::string(library::record::RecordName<T>());
  } else {
    return {};
  }
}

// The body of a message: the record encoding of body, encrypted. The encryption reads the
// encoding's long texts (a file's content) in body itself, where they stand.
template <class T>
BytesResult Encode(const T& body) {
  return EncryptPayload(messagetypes::EncodePieces(body));
}

// Decrypts body and decodes the record stream inside into target.
template <class T>
[[nodiscard]] ErrMsg Decode(std::string_view body, T& target) {
  auto [clear, err] = DecryptPayload(body);
  if (err) return err;
  return messagetypes::DecodeByte(clear, target);
}

template <class T>
[[nodiscard]] ErrMsg DecodeRequest(const ::agent::RequestMsg& msg, T& target) {
  return Decode(msg.body(), target);
}

template <class T>
[[nodiscard]] ErrMsg DecodeResponse(const ::agent::ResponseMsg& msg, T& target) {
  return Decode(msg.body(), target);
}

struct [[nodiscard]] RequestMsgResult {
  std::shared_ptr<::agent::RequestMsg> msg;  // null when err is set
  ErrMsg err;
};

// The envelope of body: its type name, the context's trace id (empty when it holds none) and
// the encrypted body. When the body cannot be encrypted no message is made.
std::shared_ptr<::agent::RequestMsg> NewEnvelope(const internal::tolmapi::Context& ctx,
                                                 std::string type, std::string body);

template <class T>
RequestMsgResult NewRequestMsg(const internal::tolmapi::Context& ctx, const T& body) {
  std::string type = TypeName<T>();
  auto [bytes, err] = Encode(body);
  if (err) return {nullptr, library::errors::Wrapf(err, "unable to build %v message", type)};
  return {NewEnvelope(ctx, std::move(type), std::move(bytes)), nullptr};
}

}  // namespace internal::messagetypes::agent
