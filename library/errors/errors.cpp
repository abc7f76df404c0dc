#include "library/errors/errors.h"

#include <algorithm>

#include "library/errors/mark.h"

namespace library::errors {
namespace {

std::string Location(const std::source_location& w) {
  std::string_view file = w.file_name();
  if (auto slash = file.find_last_of('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  return std::string(file) + ":" + std::to_string(w.line());
}

class TextError : public PlainError {
 public:
  TextError(std::string text, std::source_location where) : text_(std::move(text)), where_(where) {}
  std::string Error() const override { return text_; }
  const std::source_location& where() const { return where_; }

 private:
  std::string text_;
  std::source_location where_;
};

class WrappedError : public PlainError {
 public:
  WrappedError(PlainErr inner, std::string msg, std::source_location where)
      : inner_(std::move(inner)), msg_(std::move(msg)), where_(where) {}
  std::string Error() const override {
    return msg_ + ": " + (inner_ ? inner_->Error() : std::string("<nil>"));
  }
  PlainErr Unwrap() const override { return inner_; }
  const std::source_location& where() const { return where_; }

 private:
  PlainErr inner_;
  std::string msg_;
  std::source_location where_;
};

// A text that also Is a kind (Mark).
class MarkedError : public PlainError {
 public:
  MarkedError(PlainErr inner, PlainErr kind) : inner_(std::move(inner)), kind_(std::move(kind)) {}
  std::string Error() const override { return inner_ ? inner_->Error() : std::string(); }
  PlainErr Unwrap() const override { return inner_; }
  const PlainErr& kind() const { return kind_; }

 private:
  PlainErr inner_;
  PlainErr kind_;
};

std::string_view Trim(std::string_view s) {
  const auto ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

PlainErr New(std::string text, std::source_location where) {
  return std::make_shared<TextError>(std::move(text), where);
}

PlainErr WrapPlain(PlainErr inner, std::string msg, std::source_location where) {
  return std::make_shared<WrappedError>(std::move(inner), std::move(msg), where);
}

std::string Where(const PlainErr& err) {
  if (auto t = dynamic_cast<const TextError*>(err.get())) return Location(t->where());
  if (auto w = dynamic_cast<const WrappedError*>(err.get())) return Location(w->where());
  return {};
}

bool Is(PlainErr err, const PlainErr& target) {
  for (int depth = 0; err && depth < 1000; ++depth) {
    if (err == target) return true;
    if (auto m = dynamic_cast<const MarkedError*>(err.get()); m && Is(m->kind(), target)) {
      return true;
    }
    err = err->Unwrap();
  }
  return err == target;
}

ErrMsg Mark(const ErrMsg& err, const PlainErr& kind) {
  if (!err) return nullptr;
  // A sentinel stays what it is: the new value holds it.
  PlainErr inner = err->IsSentinel() ? PlainErr(err) : err->GetErr();
  return AsErrMsg(err->SetErr(std::make_shared<MarkedError>(std::move(inner), kind)));
}

std::string ErrMsgType::Error() const {
  std::lock_guard lock(mu_);
  return err_ ? err_->Error() : std::string();
}

PlainErr ErrMsgType::GetErr() const {
  std::lock_guard lock(mu_);
  return err_;
}

uint32_t ErrMsgType::GetLevel() const {
  std::lock_guard lock(mu_);
  return level_;
}

std::string ErrMsgType::GetWrapFiles() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (size_t i = 0; i < wrap_files_.size(); ++i) {
    if (i) out += ',';
    out += wrap_files_[i];
  }
  return out;
}

std::vector<std::string> ErrMsgType::WrapFiles() const {
  std::lock_guard lock(mu_);
  return wrap_files_;
}

bool ErrMsgType::IsError() const { return !Error().empty(); }

std::string ErrMsgType::Msg() const {
  std::lock_guard lock(mu_);
  if (!ui_msg_.empty()) return ui_msg_;
  return err_ ? err_->Error() : std::string();
}

std::string ErrMsgType::UIMsg() const {
  std::lock_guard lock(mu_);
  return ui_msg_;
}

PlainErr ErrMsgType::SetErr(PlainErr err) {
  if (sentinel_) {
    auto e = std::make_shared<ErrMsgType>(std::move(err), UIMsg(), GetLevel());
    e->wrap_files_ = WrapFiles();
    return e;
  }
  {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }
  return shared_from_this();
}

ErrMsg ErrMsgType::SetLevel(uint32_t level) {
  if (sentinel_) {
    // A copy that still Is the sentinel: its inner error is the sentinel itself.
    PlainErr self = shared_from_this();
    auto e = std::make_shared<ErrMsgType>(self, UIMsg(), level);
    e->wrap_files_ = WrapFiles();
    return e;
  }
  {
    std::lock_guard lock(mu_);
    level_ = level;
  }
  return shared_from_this();
}

void ErrMsgType::SetMsg(std::string msg) {
  if (sentinel_) return;
  std::lock_guard lock(mu_);
  ui_msg_ = std::move(msg);
}

void ErrMsgType::SetWrapFiles(std::source_location where) {
  if (sentinel_) return;
  std::string loc = Location(where);
  std::lock_guard lock(mu_);
  wrap_files_.push_back(std::move(loc));
}

ErrMsg ErrMsgType::WrapWith(std::string msg, std::source_location where) const {
  PlainErr self = shared_from_this();
  auto e =
      std::make_shared<ErrMsgType>(WrapPlain(self, std::move(msg), where), UIMsg(), kLevelWarn);
  e->wrap_files_ = WrapFiles();
  e->wrap_files_.push_back(Location(where));
  return e;
}

ErrMsg AsErrMsg(const PlainErr& err) {
  if (!err) return nullptr;
  return std::const_pointer_cast<ErrMsgType>(std::dynamic_pointer_cast<const ErrMsgType>(err));
}

ErrMsg Sentinel(std::string text, uint32_t level) {
  return std::make_shared<ErrMsgType>(New(std::move(text)), std::string(), level, true);
}

const ErrMsg& ErrEOF() {
  static const ErrMsg* e = new ErrMsg(Sentinel("EOF"));  // never destroyed: usable during exit
  return *e;
}

const ErrMsg& ErrUnexpectedEOF() {
  static const ErrMsg* e = new ErrMsg(Sentinel("unexpected EOF"));
  return *e;
}

namespace detail {

ErrMsg Make(PlainErr err, std::string ui, uint32_t level, std::source_location where) {
  auto e = std::make_shared<ErrMsgType>(std::move(err), std::move(ui), level);
  e->SetWrapFiles(where);
  return e;
}

ErrMsg Rerecord(ErrMsg e, std::source_location where) {
  e->SetWrapFiles(where);  // not on a sentinel
  return e;
}

ErrMsg WrapText(PlainErr err, std::string msg, bool trim, std::source_location where) {
  if (!err) {
    // Wrapping nothing still gives an error: a user-facing warning of the message.
    return Make(New(msg, where), msg, kLevelWarn, where);
  }
  if (trim) msg = std::string(Trim(msg));
  if (auto em = AsErrMsg(err)) return em->WrapWith(std::move(msg), where);
  return Make(WrapPlain(err, std::move(msg), where), {}, kLevelWarn, where);
}

}  // namespace detail

ErrMsg Wrap(const PlainErr& err, std::source_location where) {
  if (!err) return detail::WrapText(nullptr, {}, true, where);
  return detail::WrapText(err, err->Error(), true, where);
}

}  // namespace library::errors
