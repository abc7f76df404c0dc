// The fixture of the repository tests: the fake store always, a real one when TOLMES_LIVE_URL
// names it (skipped visibly otherwise), with a profile repository and a customer record type.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "collector/log/capture_test.h"
#include "internal/tolmapi/tolmapi.h"
#include "internal/tolmes/escontext/escontext.h"
#include "internal/tolmes/escrud/typed.h"
#include "internal/tolmes/esindex/esindex.h"
#include "internal/tolmes/estest/estest.h"
#include "internal/tolmes/profiler/profiler.h"
#include "internal/tolmes/profiler/profilerCrud/profilerCrud.h"
#include "tools/testenv/testenv.h"

namespace internal::tolmes::escrud::repotest {

using esoption::Any;
using json = nlohmann::json;
using profiler::Profiler;
namespace tolmapi = internal::tolmapi;

// A record type of a customer index, with an organisation and a hook that can fail.
struct Account : esmodels::ModelOf<Account>, esmodels::CustomerModelInterface {
  std::string OrgID;
  std::string Name;
  std::map<std::string, std::string> Labels;
  bool FailPreMarshal = false;  // never stored
  std::string GetOrgID() const override { return OrgID; }
  ErrMsg PreMarshal() override {
    if (FailPreMarshal) return library::errors::Errorf("account %v refused", Name);
    return nullptr;
  }
  RECORD_FIELDS(Account, ESMODELS_MODEL_FIELDS, FIELD(OrgID), FIELD(Name), FIELD(Labels),
                FIELD(FailPreMarshal, library::record::kNoJson));
};

class AccountCrud : public ESCrudImpl<Account> {
 public:
  AccountCrud() {
    IndexType = "account";
    ClientType = "customer";
    Size = 100;
  }
};

// An option filled by the function.
inline ESOption Opt(const std::function<void(ESOption&)>& fill) {
  ESOption o;
  fill(o);
  return o;
}

inline std::string Golden(const std::string& name) {
  return tools::testenv::ReadSource("internal/tolmes/escrud/testdata/" + name);
}

class RepositoryTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    store_ = GetParam() == "fake" ? estest::Store::Fake() : estest::Store::Live();
    if (store_ == nullptr) GTEST_SKIP() << estest::Store::LiveSkipReason();
    store_->Clean();
    log_ = collector::log::CaptureAllLevels();
    const std::string prefix = store_->prefix();
    escontext::SetTolmSharedES(store_->client());
    escontext::SetTolmCustomerES(store_->client());
    esindex::SharedIndexes()["profiler"] = [prefix](const std::string& t) {
      return esindexalias::IndexAlias{prefix + t, ""};
    };
    esindex::CustomerIndexes()["account"] = [prefix](const std::string& t) {
      return esindexalias::IndexAlias{prefix + t, ""};
    };
    esindex::ResetIndexDates();
    ResetCache();
    ctx_ = tolmapi::NewCtx("tester");
  }
  void TearDown() override {
    if (store_ == nullptr) return;
    esindex::SharedIndexes().clear();
    esindex::CustomerIndexes().clear();
    escontext::SetTolmSharedES(nullptr);
    escontext::SetTolmCustomerES(nullptr);
    store_->Clean();
  }

  bool fake() const { return store_->fake(); }
  json Requests() { return store_->fake_store()->Requests(); }
  std::vector<json> Searches() { return RequestsTo("POST", "/_search"); }
  // The requests of the method whose path ends with the text.
  std::vector<json> RequestsTo(const std::string& method, const std::string& path_end) {
    std::vector<json> out;
    for (const auto& r : Requests()) {
      if (r["method"] == method && r["path"].get<std::string>().ends_with(path_end)) {
        out.push_back(r);
      }
    }
    return out;
  }

  std::shared_ptr<Profiler> NewProfiler(const std::string& service) {
    auto p = std::make_shared<Profiler>();
    p->ServiceName = service;
    return p;
  }
  // Writes raw documents (sources with their "ID") into the profile index.
  void Seed(const std::vector<json>& docs) {
    ASSERT_FALSE(repo_.CountByQuery(ctx_).err);  // the index, with its mappings
    SeedIndex(store_->prefix() + "profiler", docs);
  }
  // Writes raw documents into an index (made by the store's defaults when missing).
  void SeedIndex(const std::string& index, const std::vector<json>& docs) {
    std::string body;
    for (const auto& d : docs) {
      body +=
          json{{"index", {{"_index", index}, {"_id", d["ID"]}}}}.dump() + "\n" + d.dump() + "\n";
    }
    auto [resp, err] = store_->client()->Bulk(body, {{"refresh", "true"}});
    ASSERT_FALSE(err) << err->Error();
    ASSERT_FALSE(resp->Errors);
  }

  estest::Store* store_ = nullptr;
  std::shared_ptr<collector::log::CaptureWriter> log_;
  Context ctx_;
  profiler::profilerCrud::profilerCrudImpl repo_;
};

}  // namespace internal::tolmes::escrud::repotest
