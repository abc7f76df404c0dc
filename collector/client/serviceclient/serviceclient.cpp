#include "collector/client/serviceclient/serviceclient.h"

#include <mutex>

namespace collector::client::serviceclient {

namespace {
std::mutex mu;
std::shared_ptr<ServiceClientType> client;
}  // namespace

std::shared_ptr<ServiceClientType> Client() {
  std::lock_guard lock(mu);
  return client;
}

void SetClient(std::shared_ptr<ServiceClientType> c) {
  std::lock_guard lock(mu);
  client = std::move(c);
}

}  // namespace collector::client::serviceclient
