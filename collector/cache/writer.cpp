#include "collector/cache/writer.h"

#include "collector/log/log.h"

namespace collector::cache {

namespace errors = library::errors;
namespace log = collector::log;

void ApplyPending(const Context& ctx, database::DataCache* store, const CacheTexts& texts,
                  std::vector<Pending>& pending) {
  if (pending.empty()) return;
  if (store == nullptr) {
    const ErrMsg err = errors::Error("cache not open");
    for (const Pending& p : pending) log::Warnf(ctx, p.warning, p.bucket_arg, p.key_arg, err);
    return;
  }
  // Values made on the way are made in one buffer: each is handed back to it once written.
  std::string room;
  std::vector<bool> skipped(pending.size(), false);
  size_t next = 0;
  Pending* made = nullptr;  // the write whose value is in room's place
  auto make = [&](size_t i) -> bool {
    Pending& p = pending[i];
    if (!p.make_value) return true;
    if (ErrMsg err = p.make_value(room)) {
      log::Warnf(ctx, p.warning, p.bucket_arg, p.key_arg, err);
      skipped[i] = true;
      return false;
    }
    p.write.value.swap(room);
    made = &p;
    return true;
  };
  auto give_back = [&] {
    if (made != nullptr) made->write.value.swap(room);
    made = nullptr;
  };
  ErrMsg batch_err = store->ApplyEach(ctx, [&]() -> const database::Write* {
    give_back();
    while (next < pending.size()) {
      const size_t i = next++;
      if (make(i)) return &pending[i].write;
    }
    return nullptr;
  });
  give_back();
  if (!batch_err) return;
  log::Warnf(ctx, "cache batch of %d writes failed, writing them one by one. %v",
             static_cast<int>(pending.size()), batch_err);
  for (size_t i = 0; i < pending.size(); ++i) {
    if (skipped[i] || !make(i)) continue;
    const database::Write& w = pending[i].write;
    ErrMsg err;
    if (w.kind == database::Write::Kind::kPut) {
      if ((err = store->Put(ctx, w.bucket, w.key, w.value))) {
        err = errors::Wrap(err, std::string(texts.save));
      }
    } else if ((err = store->Delete(ctx, w.bucket, w.key))) {
      err = errors::Wrap(err, std::string(texts.del));
    }
    give_back();
    if (err) log::Warnf(ctx, pending[i].warning, pending[i].bucket_arg, pending[i].key_arg, err);
  }
}

}  // namespace collector::cache
