#include "collector/discovery/classifier/classifier.h"

#include <atomic>

namespace collector::discovery::classifier {
namespace {

std::shared_ptr<const ContainerProtocolTable>& Slot() {
  static auto* slot =
      new std::shared_ptr<const ContainerProtocolTable>(std::make_shared<ContainerProtocolTable>());
  return *slot;
}

}  // namespace

std::shared_ptr<const ContainerProtocolTable> ContainerProtocols() {
  return std::atomic_load(&Slot());
}

void SetContainerProtocols(ContainerProtocolTable table) {
  std::atomic_store(&Slot(),
                    std::shared_ptr<const ContainerProtocolTable>(
                        std::make_shared<ContainerProtocolTable>(std::move(table))));
}

}  // namespace collector::discovery::classifier
