// The error value of the system.
//
// Operations return `ErrMsg` (a shared, nullable handle; null means success) next to their
// results. Besides its technical text an error carries a level (2 error, 3 warning), an
// optional text for users and the source locations where it was raised and wrapped, oldest
// first. The console log reads all four.
//
//   if (auto err = Load(path); err) return errors::Wrap(err, "loading " + path);
//   return errors::Errorf("bad port %v", port);
//
// Wrapping puts the context text, ": " and the inner text together, records the wrap site and
// sets the level to warning. It always makes a new value, which Is the error it wraps, so that a
// value shared by several callers never changes under them.
//
// Discipline: ErrMsg is a [[nodiscard]] type, so that an error cannot be dropped by accident;
// one that is dropped on purpose is cast to void with a comment saying why. Conditions that
// callers test for (end of stream, not found) are sentinels: immutable values made once by
// Sentinel and tested with Is, never by comparing texts:
//
//   const ErrMsg& ErrNotFound() { static const ErrMsg e = errors::Sentinel("not found"); return e;
//   } if (errors::Is(err, ErrNotFound())) ...
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "library/format/format.h"

namespace library::errors {

// A plain error: anything with a text. Shared by reference; null means no error.
class PlainError {
 public:
  virtual ~PlainError() = default;
  virtual std::string Error() const = 0;
  // The error this one wraps, if any.
  virtual std::shared_ptr<const PlainError> Unwrap() const { return nullptr; }
};
using PlainErr = std::shared_ptr<const PlainError>;

// A new plain error of the given text, remembering where it was made.
[[nodiscard]] PlainErr New(std::string text,
                           std::source_location where = std::source_location::current());
// A new plain error whose text is msg, ": " and the inner text.
[[nodiscard]] PlainErr WrapPlain(PlainErr inner, std::string msg,
                                 std::source_location where = std::source_location::current());
// The place a plain error made by New or WrapPlain was made ("file.cpp:12"), else empty.
[[nodiscard]] std::string Where(const PlainErr& err);
// True when err is target or wraps it.
[[nodiscard]] bool Is(PlainErr err, const PlainErr& target);

enum Level : uint32_t {
  kLevelError = 2,
  kLevelWarn = 3,
  kLevelInfo = 4,
  kLevelDebug = 5,
};

class ErrMsgType;

// The shared handle of an error; null means success. The type itself is [[nodiscard]]: a call
// whose result is an ErrMsg warns when the result is dropped, so that no error is lost by
// accident. It is a shared_ptr in every other way (tested, compared, copied, converted to
// PlainErr).
class [[nodiscard]] ErrMsg : public std::shared_ptr<ErrMsgType> {
 public:
  using std::shared_ptr<ErrMsgType>::shared_ptr;
  ErrMsg() noexcept = default;
  ErrMsg(std::shared_ptr<ErrMsgType> p) noexcept  // NOLINT: implicit by design
      : std::shared_ptr<ErrMsgType>(std::move(p)) {}
};

// The error a logging call gives back: the ErrMsg it logged or made of the line. Callers often
// return it (`return log::Errorf(...)`) or keep it, and as often call the logging function as a
// statement, the line being what they want; so, unlike ErrMsg, it may be dropped.
class Logged : public ErrMsg {
 public:
  using ErrMsg::ErrMsg;
  Logged() noexcept = default;
  Logged(ErrMsg e) noexcept : ErrMsg(std::move(e)) {}  // NOLINT: implicit by design
};

class ErrMsgType : public PlainError, public std::enable_shared_from_this<ErrMsgType> {
 public:
  ErrMsgType(PlainErr err, std::string ui_msg, uint32_t level, bool sentinel = false)
      : err_(std::move(err)), ui_msg_(std::move(ui_msg)), level_(level), sentinel_(sentinel) {}

  // The inner error's text.
  std::string Error() const override;
  PlainErr Unwrap() const override { return GetErr(); }
  PlainErr GetErr() const;
  uint32_t GetLevel() const;
  // The source locations joined with ",".
  std::string GetWrapFiles() const;
  std::vector<std::string> WrapFiles() const;
  // True when the inner error's text is not empty.
  bool IsError() const;
  // The user text when there is one, else the inner error's text.
  std::string Msg() const;
  std::string UIMsg() const;
  // A sentinel is never changed: SetErr and SetLevel give a new value made from it (which Is it,
  // for SetLevel), SetMsg and SetWrapFiles leave it as it is.
  bool IsSentinel() const { return sentinel_; }
  PlainErr SetErr(PlainErr err);
  ErrMsg SetLevel(uint32_t level);
  void SetMsg(std::string msg);
  // Records a source location ("base.cpp:line").
  void SetWrapFiles(std::source_location where);

  // A new value that wraps this one with msg: its text is msg, ": " and this one's text; it has
  // this one's user text and sites, then the wrap site, at the warning level.
  [[nodiscard]] ErrMsg WrapWith(std::string msg, std::source_location where) const;

 private:
  mutable std::mutex mu_;
  PlainErr err_;
  std::string ui_msg_;
  uint32_t level_;
  const bool sentinel_;
  std::vector<std::string> wrap_files_;
};

// The ErrMsg held by a plain error, or null.
[[nodiscard]] ErrMsg AsErrMsg(const PlainErr& err);

// A new sentinel of the given text: an immutable error, made once and tested for with Is. The
// constructors below hand a sentinel back unchanged (no site is recorded on it); wrapping it makes
// a new value.
[[nodiscard]] ErrMsg Sentinel(std::string text, uint32_t level = kLevelError);

// The end of a stream, and a stream that ended inside a value.
const ErrMsg& ErrEOF();
const ErrMsg& ErrUnexpectedEOF();

// A constructor's format string, with the caller's location.
struct Format {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Format(
      const S& s, std::source_location w = std::source_location::current())  // NOLINT
      : text(s), where(w) {}
  std::string_view text;
  std::source_location where;
};

namespace detail {
ErrMsg Make(PlainErr err, std::string ui, uint32_t level, std::source_location where);
ErrMsg Rerecord(ErrMsg e, std::source_location where);
ErrMsg WrapText(PlainErr err, std::string msg, bool trim, std::source_location where);

// The inner error and the text an arbitrary value gives: a text is itself, a plain error is
// kept, an absent value is "<nil>", anything else its "%v" text. An ErrMsg comes back in `em`.
struct FromValue {
  PlainErr err;
  std::string text;
  ErrMsg em;
};
template <class T>
FromValue From(const T& v, std::source_location where) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return {New("<nil>", where), "<nil>", nullptr};
  } else if constexpr (std::is_convertible_v<const U&, PlainErr>) {
    PlainErr p = v;
    if (!p) return {New("<nil>", where), "<nil>", nullptr};
    if (auto em = AsErrMsg(p)) return {nullptr, {}, em};
    return {p, p->Error(), nullptr};
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    std::string s{std::string_view(v)};
    return {New(s, where), s, nullptr};
  } else {
    std::string s = format::ToString(v);
    return {New(s, where), s, nullptr};
  }
}
}  // namespace detail

// Error of any value: a text or another value's "%v" text becomes the inner error; a plain error
// is kept; an ErrMsg is returned itself, unchanged but for one more recorded site.
template <class T>
[[nodiscard]] ErrMsg Error(const T& v,
                           std::source_location where = std::source_location::current()) {
  auto f = detail::From(v, where);
  if (f.em) return detail::Rerecord(f.em, where);
  return detail::Make(f.err, {}, kLevelError, where);
}
template <class T>
[[nodiscard]] ErrMsg Warn(const T& v,
                          std::source_location where = std::source_location::current()) {
  auto f = detail::From(v, where);
  if (f.em) return detail::Rerecord(f.em, where);
  return detail::Make(f.err, {}, kLevelWarn, where);
}
template <class T>
[[nodiscard]] ErrMsg UIError(const T& v,
                             std::source_location where = std::source_location::current()) {
  auto f = detail::From(v, where);
  if (f.em) return detail::Rerecord(f.em, where);
  return detail::Make(f.err, f.text, kLevelError, where);
}
template <class T>
[[nodiscard]] ErrMsg UIWarn(const T& v,
                            std::source_location where = std::source_location::current()) {
  auto f = detail::From(v, where);
  if (f.em) return detail::Rerecord(f.em, where);
  return detail::Make(f.err, f.text, kLevelWarn, where);
}

template <class... A>
[[nodiscard]] ErrMsg Errorf(Format f, const A&... args) {
  return detail::Make(New(format::Sprintf(f.text, args...), f.where), {}, kLevelError, f.where);
}
template <class... A>
[[nodiscard]] ErrMsg Warnf(Format f, const A&... args) {
  return detail::Make(New(format::Sprintf(f.text, args...), f.where), {}, kLevelWarn, f.where);
}
template <class... A>
[[nodiscard]] ErrMsg UIErrorf(Format f, const A&... args) {
  std::string text = format::Sprintf(f.text, args...);
  return detail::Make(New(text, f.where), text, kLevelError, f.where);
}

// Wrap with no message: the error's own text is the message.
[[nodiscard]] ErrMsg Wrap(const PlainErr& err,
                          std::source_location where = std::source_location::current());
// Wrap with a message: a text is the message itself; an error gives its text; anything else its
// "%v" text. The message is trimmed. With no error, a new user-facing warning of the message.
template <class T>
[[nodiscard]] ErrMsg Wrap(const PlainErr& err, const T& msg,
                          std::source_location where = std::source_location::current()) {
  using U = std::remove_cvref_t<T>;
  std::string text;
  if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    text = std::string(std::string_view(msg));
  } else if constexpr (std::is_convertible_v<const U&, PlainErr>) {
    PlainErr p = msg;
    text = p ? p->Error() : "<nil>";
  } else {
    text = format::ToString(msg);
  }
  return detail::WrapText(err, std::move(text), true, where);
}

// Wrap with a formatted message, not trimmed. With no error, Warnf of the format.
template <class... A>
[[nodiscard]] ErrMsg Wrapf(const PlainErr& err, Format f, const A&... args) {
  std::string text = format::Sprintf(f.text, args...);
  if (!err) return detail::Make(New(text, f.where), {}, kLevelWarn, f.where);
  return detail::WrapText(err, std::move(text), false, f.where);
}

}  // namespace library::errors
