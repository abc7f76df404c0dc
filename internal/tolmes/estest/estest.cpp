#include "internal/tolmes/estest/estest.h"

#include <unistd.h>

#include <cstdlib>
#include <random>

namespace internal::tolmes::estest {

namespace {

std::string MakePrefix() {
  std::random_device rd;
  return "t" + std::to_string(::getpid()) + "x" + std::to_string(rd() % 100000) + "-";
}

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

Store* Store::Fake() {
  static Store* store = [] {
    auto* s = new Store();
    s->fake_ = std::make_unique<tools::fakestore::FakeStore>();
    std::string why;
    if (!s->fake_->Start({}, &why)) std::abort();
    s->client_ = esrest::Client::New({.URL = s->fake_->URL()}).value;
    s->prefix_ = MakePrefix();
    std::atexit([] { delete store; });
    return s;
  }();
  return store;
}

Store* Store::Live() {
  static Store* store = []() -> Store* {
    const char* url = Env(kLiveURL);
    if (url == nullptr) return nullptr;
    auto* s = new Store();
    esrest::Config c;
    c.URL = url;
    if (const char* u = Env("TOLMES_LIVE_USER")) c.Username = u;
    if (const char* p = Env("TOLMES_LIVE_PASSWORD")) c.Password = p;
    if (const char* ca = Env("TOLMES_LIVE_CA")) c.CAFile = ca;
    auto [client, err] = esrest::Client::New(c);
    if (err) std::abort();
    s->client_ = client;
    s->prefix_ = MakePrefix();
    std::atexit([] { delete store; });
    return s;
  }();
  return store;
}

std::string Store::LiveSkipReason() {
  return std::string(kLiveURL) + " is not set: the live store suite is skipped";
}

void Store::Clean() {
  if (fake_) {
    fake_->Reset();
    return;
  }
  if (!client_) return;
  // Each index by name: stores may refuse deletes by pattern.
  auto [list, err] =
      client_->Perform("GET", "/_cat/indices/" + prefix_ + "*", {{"format", "json"}});
  if (err || list.Status != 200) return;
  auto j = nlohmann::json::parse(list.Body, nullptr, false);
  if (!j.is_array()) return;
  for (const auto& row : j) {
    if (row.contains("index") && row["index"].is_string()) {
      (void)client_->Perform("DELETE",
                             "/" + esrest::Client::Escape(row["index"].get<std::string>()));
    }
  }
}

Store::~Store() {
  // The fake store ends with the process: nothing to clean, and at exit the HTTP library's own
  // statics may already be gone.
  if (fake_) {
    fake_->Stop();
    return;
  }
  Clean();
}

}  // namespace internal::tolmes::estest
