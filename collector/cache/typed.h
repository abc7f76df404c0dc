// One typed cache over one store file: records of one type under keys of one type, each value
// one complete stream of the record encoding.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "collector/cache/database/database.h"
#include "internal/messagetypes/messagetypes.h"
#include "internal/tolmapi/context.h"
#include "library/errors/errors.h"

namespace collector::cache {

using internal::tolmapi::Context;
using library::errors::ErrMsg;

// The texts a typed cache wraps its errors with.
struct CacheTexts {
  std::string_view open;      // "could not open cmd db, %v"
  std::string_view getting;   // the store's load failed
  std::string_view decoding;  // a value does not decode
  std::string_view save;      // the store's write failed
  std::string_view del;       // the store's delete failed
  std::string_view encoding;  // a record does not encode
};

inline std::string TextKey(std::string_view text) { return std::string(text); }

template <class K>
std::string KeyText(const K& key) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    return std::string(key);
  } else {
    return key.String();
  }
}

// K is the key type (text, or a key with String()), V the record, FromText reads a stored key
// back.
template <class K, class V, K (*FromText)(std::string_view)>
class TypedCache {
 public:
  using Key = K;
  using Value = V;
  using Map = std::map<K, V>;

  struct [[nodiscard]] OpenResult {
    std::shared_ptr<TypedCache> cache;
    ErrMsg err;
    // Set when the file held no readable database and was kept under this name.
    std::string moved_aside;
    ErrMsg corrupt_err;
  };
  // What Load gives: the records of a bucket, each decoded as an R (a record of fewer fields
  // than V decodes those fields alone).
  template <class R>
  struct [[nodiscard]] LoadResultOf {
    std::map<K, R> data;
    ErrMsg err;
  };
  using LoadResult = LoadResultOf<V>;
  // The write that Save makes, for a caller that batches writes.
  struct [[nodiscard]] Encoded {
    database::Write write;
    ErrMsg err;
  };

  TypedCache(std::shared_ptr<database::DataCache> store, const CacheTexts& texts)
      : dataCache(std::move(store)), texts_(texts) {}

  static OpenResult Open(const std::string& path, const CacheTexts& texts) {
    OpenResult out;
    auto r = database::NewDatabase(path);
    out.moved_aside = std::move(r.moved_aside);
    out.corrupt_err = std::move(r.corrupt_err);
    if (r.err) {
      out.err = library::errors::Wrapf(r.err, texts.open, r.err);
      return out;
    }
    out.cache = std::make_shared<TypedCache>(std::move(r.cache), texts);
    return out;
  }

  [[nodiscard]] ErrMsg Close(const Context& ctx) { return dataCache->Close(ctx); }
  void Sync(const Context& ctx) { dataCache->Sync(ctx); }

  [[nodiscard]] ErrMsg Delete(const Context& ctx, std::string_view bucket, const K& key) {
    if (ErrMsg err = dataCache->Delete(ctx, bucket, KeyText(key)); err) {
      return library::errors::Wrap(err, std::string(texts_.del));
    }
    return nullptr;
  }

  static Encoded SaveWrite(const CacheTexts& texts, std::string_view bucket, const K& key,
                           const V& record) {
    Encoded out;
    out.write.kind = database::Write::Kind::kPut;
    out.write.bucket = std::string(bucket);
    out.write.key = KeyText(key);
    out.err = EncodeValue(texts, record, out.write.value);
    return out;
  }

  // The value that Save stores for record, made in value (its room reused).
  [[nodiscard]] static ErrMsg EncodeValue(const CacheTexts& texts, const V& record,
                                          std::string& value) {
    // A stream of its own per value: the record's types (their descriptions made once), then
    // the value.
    ErrMsg err = internal::messagetypes::EncodeChecked(record, value);
    if (err) return library::errors::Wrap(err, std::string(texts.encoding));
    return nullptr;
  }

  [[nodiscard]] ErrMsg Save(const Context& ctx, std::string_view bucket, const K& key,
                            const V& record) {
    Encoded e = SaveWrite(texts_, bucket, key, record);
    if (e.err) return e.err;
    if (ErrMsg err = dataCache->Put(ctx, bucket, e.write.key, e.write.value); err) {
      return library::errors::Wrap(err, std::string(texts_.save));
    }
    return nullptr;
  }

  LoadResult Load(const Context& ctx, std::string_view bucket) { return LoadAs<V>(ctx, bucket); }

  template <class R>
  LoadResultOf<R> LoadAs(const Context& ctx, std::string_view bucket) {
    LoadResultOf<R> out;
    // Each value is decoded straight out of its row into its place in the map, within the one
    // read transaction; the rows come in the order of their key texts, which the keys mostly
    // keep, so the place is mostly the end. The values, streams that mostly describe the same
    // types, are read by one decoder: the types and the decoding of the record are made once.
    internal::messagetypes::StreamsDecoder values;
    ErrMsg decode_err;
    ErrMsg err = dataCache->Visit(ctx, bucket, [&](std::string_view key, std::string_view bytes) {
      const size_t before = out.data.size();
      auto at = out.data.try_emplace(out.data.end(), FromText(key));
      if (out.data.size() == before) at->second = R{};  // a key read twice: the last row holds
      if ((decode_err = values.Decode(bytes, at->second))) return false;
      return true;
    });
    if (err) {
      out.data.clear();
      out.err = library::errors::Wrap(err, std::string(texts_.getting));
    } else if (decode_err) {
      out.data.clear();
      out.err = library::errors::Wrap(decode_err, std::string(texts_.decoding));
    }
    return out;
  }

  database::DataCache& store() { return *dataCache; }
  const CacheTexts& texts() const { return texts_; }

 private:
  std::shared_ptr<database::DataCache> dataCache;
  CacheTexts texts_;
};

}  // namespace collector::cache
