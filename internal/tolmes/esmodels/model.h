// The base of every record kept in the document store: identity, times, authors and the index
// it was written to, the hooks a record type may define, and the operation set through which
// the repository handles any record.
//
// A record type derives from ModelOf<itself> and lists the base fields first in its field
// table:
//
//   struct Profiler : esmodels::ModelOf<Profiler> {
//     std::string ServiceName;
//     ErrMsg Validate() override;  // a hook of its own
//     RECORD_FIELDS(Profiler, ESMODELS_MODEL_FIELDS, FIELD(ServiceName));
//   };
//
// Its JSON document holds the base fields at the top level: texts left out when empty, the two
// times always written (RFC 3339 with up to nine fractional digits; the zero time as
// "0001-01-01T00:00:00Z"); the trace id, the previous value and the fetch mark are never
// stored.
//
// The hooks are virtual, so the base operations reach the record's own hooks through the
// record itself in its most derived form; a hook a record does not define is the base's.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/messagetypes/document/document.h"
#include "library/clock/time.h"
#include "library/errors/errors.h"
#include "library/record/record.h"

namespace internal::tolmes::esmodels {

using library::clock::Time;
using library::errors::ErrMsg;

// A record that its own check refused in BeforePut ("model validate error: ...").
const library::errors::ErrMsg& ErrValidate();

struct BeforePutOptions {
  bool PutReindex = false;     // the record is rewritten whole, so it is validated again
  bool ChangedFields = false;  // a partial update of named fields: no creation data is filled in
};

// What the repository calls on any record.
class ModelInterface {
 public:
  virtual ~ModelInterface() = default;

  // Fills identity and creation data (unless a partial update), validates (when rewritten
  // whole or never read), touches and stamps the trace id and index name; errors wrapped
  // with "model init error", "model validate error", "model touch error".
  [[nodiscard]] virtual ErrMsg BeforePut(const std::string& username, const std::string& trace_id,
                                         const std::string& index_name,
                                         BeforePutOptions options) = 0;
  virtual Time GetCreatedAt() const = 0;
  virtual std::string GetCreatedBy() const = 0;
  virtual std::string GetID() const = 0;
  virtual std::string GetIndexName() const = 0;
  virtual std::string GetKey() const = 0;
  virtual std::shared_ptr<ModelInterface> GetPreviousValue() const = 0;
  virtual Time GetUpdatedAt() const = 0;
  virtual std::string GetUpdatedBy() const = 0;
  virtual bool GetUsedFetchInclude() const = 0;
  [[nodiscard]] virtual ErrMsg Init(const std::string& username) = 0;
  // The record's PostUnmarshal and PreMarshal hooks, when it has them; else success.
  [[nodiscard]] virtual ErrMsg ModelPostUnmarshal() = 0;
  [[nodiscard]] virtual ErrMsg ModelPreMarshal() = 0;
  virtual void SetCreatedAt(Time t) = 0;
  virtual void SetCreatedBy(std::string user) = 0;
  virtual void SetID(std::string id) = 0;
  virtual void SetIndexName(std::string name) = 0;
  virtual void SetPreviousValue(std::shared_ptr<ModelInterface> previous) = 0;
  virtual void SetUpdatedAt(Time t) = 0;
  virtual void SetUpdatedBy(std::string user) = 0;
  virtual void SetUsedFetchInclude(bool used) = 0;

  // The record's JSON document.
  virtual std::string MarshalJSON() const = 0;
};

// The operations of records kept in customer indexes, which carry an organisation id.
class CustomerModelInterface : public virtual ModelInterface {
 public:
  virtual std::string GetOrgID() const = 0;
};

// The base record.
class Model : public virtual ModelInterface {
 public:
  std::string ID;   // unique id; a version 4 UUID text when the record makes it
  std::string Key;  // natural key; the id when nothing else is given
  Time CreatedAt;
  Time UpdatedAt;
  std::string CreatedBy;
  std::string UpdatedBy;
  std::string IndexName;  // the index the record was last written to
  std::string TraceID;    // of the request that last put the record; never stored

  // The hooks. The base Init fills an empty id, key, creation and update data; Validate checks
  // nothing; Touch stamps the update time and user; PreMarshal and PostUnmarshal do nothing.
  ErrMsg Init(const std::string& username) override;
  [[nodiscard]] virtual ErrMsg Validate();
  [[nodiscard]] virtual ErrMsg Touch(const std::string& username);
  [[nodiscard]] virtual ErrMsg PreMarshal() { return nullptr; }
  [[nodiscard]] virtual ErrMsg PostUnmarshal() { return nullptr; }

  ErrMsg BeforePut(const std::string& username, const std::string& trace_id,
                   const std::string& index_name, BeforePutOptions options) override;
  ErrMsg ModelPostUnmarshal() override { return PostUnmarshal(); }
  ErrMsg ModelPreMarshal() override { return PreMarshal(); }

  Time GetCreatedAt() const override { return CreatedAt; }
  std::string GetCreatedBy() const override { return CreatedBy; }
  std::string GetID() const override { return ID; }
  std::string GetIndexName() const override { return IndexName; }
  std::string GetKey() const override { return Key; }
  std::shared_ptr<ModelInterface> GetPreviousValue() const override { return previousValue; }
  Time GetUpdatedAt() const override { return UpdatedAt; }
  std::string GetUpdatedBy() const override { return UpdatedBy; }
  bool GetUsedFetchInclude() const override { return usedFetchInclude; }
  void SetCreatedAt(Time t) override { CreatedAt = std::move(t); }
  void SetCreatedBy(std::string user) override { CreatedBy = std::move(user); }
  void SetID(std::string id) override { ID = std::move(id); }
  void SetIndexName(std::string name) override { IndexName = std::move(name); }
  void SetPreviousValue(std::shared_ptr<ModelInterface> previous) override {
    previousValue = std::move(previous);
  }
  void SetUpdatedAt(Time t) override { UpdatedAt = std::move(t); }
  void SetUpdatedBy(std::string user) override { UpdatedBy = std::move(user); }
  void SetUsedFetchInclude(bool used) override { usedFetchInclude = used; }

 private:
  std::shared_ptr<ModelInterface> previousValue;  // as last read from or written to the store
  bool usedFetchInclude = false;                  // read with a restricted field list
};

// The base fields, first in every stored record's field table.
#define ESMODELS_MODEL_FIELDS                                                              \
  FIELD(ID, ::library::record::kOmitEmpty), FIELD(Key, ::library::record::kOmitEmpty),     \
      FIELD(CreatedAt), FIELD(UpdatedAt), FIELD(CreatedBy, ::library::record::kOmitEmpty), \
      FIELD(UpdatedBy, ::library::record::kOmitEmpty),                                     \
      FIELD(IndexName, ::library::record::kOmitEmpty),                                     \
      FIELD(TraceID, ::library::record::kNoJson | ::library::record::kNoEncode)

// The base of a stored record type T: the operations that need the record's own type.
template <class T>
class ModelOf : public Model {
 public:
  std::string MarshalJSON() const override {
    return internal::messagetypes::document::ToDocument(static_cast<const T&>(*this));
  }
};

}  // namespace internal::tolmes::esmodels
