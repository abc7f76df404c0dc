#include "internal/tolmes/esmodels/model.h"

#include "internal/tolmes/esmodels/decode.h"
#include "library/clock/clock.h"
#include "library/errors/mark.h"
#include "library/generator/generator.h"

namespace internal::tolmes::esmodels {

namespace errors = library::errors;

ErrMsg Model::Init(const std::string& username) {
  const Time now = library::clock::Default().Now();
  if (ID.empty()) ID = library::generator::CreateID();
  if (Key.empty()) Key = ID;
  if (CreatedAt.IsZero()) CreatedAt = now;
  if (CreatedBy.empty()) CreatedBy = username;
  if (UpdatedAt.IsZero()) UpdatedAt = now;
  if (UpdatedBy.empty()) UpdatedBy = username;
  return nullptr;
}

const ErrMsg& ErrValidate() {
  static const ErrMsg e = errors::Sentinel("model validate error");
  return e;
}

ErrMsg Model::Validate() { return nullptr; }

ErrMsg Model::Touch(const std::string& username) {
  UpdatedAt = library::clock::Default().Now();
  UpdatedBy = username;
  return nullptr;
}

ErrMsg Model::BeforePut(const std::string& username, const std::string& trace_id,
                        const std::string& index_name, BeforePutOptions options) {
  if (!options.ChangedFields) {
    if (auto err = Init(username)) return errors::Wrap(err, "model init error");
  }
  if (options.PutReindex || !GetPreviousValue()) {
    if (auto err = Validate()) {
      return errors::Mark(errors::Wrap(err, "model validate error"), ErrValidate());
    }
  }
  if (auto err = Touch(username)) return errors::Wrap(err, "model touch error");
  TraceID = trace_id;
  IndexName = index_name;
  return nullptr;
}

namespace detail {

std::string KindName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return "text";
    case nlohmann::json::value_t::boolean:
      return "flag";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number " + j.dump();
    case nlohmann::json::value_t::array:
      return "list";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

ErrMsg Mismatch(const nlohmann::json& j, std::string_view path, std::string_view want) {
  return errors::Errorf("cannot decode %v into %v (%v expected)", KindName(j), path, want);
}

}  // namespace detail

}  // namespace internal::tolmes::esmodels
