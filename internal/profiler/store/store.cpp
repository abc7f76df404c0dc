#include "internal/profiler/store/store.h"

#include "internal/profiler/profiler.h"
#include "internal/tolmes/profiler/profilerCrud/profilerCrud.h"

namespace internal::profiler::store {

void Install() {
  RequestStore s;
  s.put = [](const internal::tolmapi::Context& ctx, const Request& answer) -> ErrMsg {
    auto [ok, err] = internal::tolmes::profiler::profilerCrud::Obj().PutByID(ctx, answer);
    (void)ok;
    return err ? library::errors::Error(err) : nullptr;
  };
  s.next = [](const internal::tolmapi::Context& ctx, const std::string& service,
              const library::clock::Time& since) -> RequestStore::Found {
    internal::tolmes::escrud::ESOption q;
    q.Terms = {{"ServiceName.keyword", {service}}, {"RequestType.keyword", {"request"}}};
    q.RangeField = "CreatedAt";
    q.RangeFrom = since;
    auto [req, found, err] =
        internal::tolmes::profiler::profilerCrud::Obj().GetByQuery(ctx, {std::move(q)});
    return {found ? req : nullptr, err ? library::errors::Error(err) : nullptr};
  };
  SetRequestStore(std::move(s));
}

}  // namespace internal::profiler::store
