#include "collector/discovery/classifier/classifier.h"

#include <atomic>

namespace collector::discovery::classifier {
namespace {

// The slot of one table: starts empty, replaced whole.
template <class Table, class Tag = void>
std::shared_ptr<const Table>& Slot() {
  static auto* slot = new std::shared_ptr<const Table>(std::make_shared<Table>());
  return *slot;
}

template <class Table, class Tag = void>
std::shared_ptr<const Table> Load() {
  return std::atomic_load(&Slot<Table, Tag>());
}

template <class Tag = void, class Table>
void Store(Table table) {
  std::atomic_store(&Slot<Table, Tag>(),
                    std::shared_ptr<const Table>(std::make_shared<Table>(std::move(table))));
}

// A slot holding one classifier, or none.
template <class Tag>
std::shared_ptr<const Classifier>& ClassifierSlot() {
  static auto* slot = new std::shared_ptr<const Classifier>();
  return *slot;
}

struct ProxyTag {};
struct StaticTag {};
struct UnsupportedTag {};

}  // namespace

std::shared_ptr<const ContainerProtocolTable> ContainerProtocols() {
  return Load<ContainerProtocolTable>();
}
void SetContainerProtocols(ContainerProtocolTable table) { Store(std::move(table)); }

std::shared_ptr<const PlatformFunctionTable> PlatformFunctions() {
  return Load<PlatformFunctionTable>();
}
void SetPlatformFunctions(PlatformFunctionTable table) { Store(std::move(table)); }

std::shared_ptr<const ClassifierList> Classifiers() { return Load<ClassifierList>(); }
void SetClassifiers(ClassifierList list) { Store(std::move(list)); }

std::shared_ptr<const ClassifierList> Unsupported() {
  return Load<ClassifierList, UnsupportedTag>();
}
void SetUnsupported(ClassifierList list) { Store<UnsupportedTag>(std::move(list)); }

std::shared_ptr<const Classifier> ProxyClassifier() {
  return std::atomic_load(&ClassifierSlot<ProxyTag>());
}
void SetProxyClassifier(std::shared_ptr<const Classifier> classifier) {
  std::atomic_store(&ClassifierSlot<ProxyTag>(), std::move(classifier));
}
std::shared_ptr<const Classifier> StaticClassifier() {
  return std::atomic_load(&ClassifierSlot<StaticTag>());
}
void SetStaticClassifier(std::shared_ptr<const Classifier> classifier) {
  std::atomic_store(&ClassifierSlot<StaticTag>(), std::move(classifier));
}

std::shared_ptr<const CollectionList> Collections() { return Load<CollectionList>(); }
void SetCollections(CollectionList list) { Store(std::move(list)); }

std::shared_ptr<const FuncCommandTable> FuncCommands() { return Load<FuncCommandTable>(); }
void SetFuncCommands(FuncCommandTable table) { Store(std::move(table)); }

const std::vector<std::string_view>& BadCmdResponses() {
  static const std::vector<std::string_view> texts = {"unrecognized command", "unknown command",
                                                      "invalid input detected", "access denied",
                                                      "shell parser failure"};
  return texts;
}
const std::vector<std::string_view>& BadPrivPassword() {
  static const std::vector<std::string_view> texts = {"invalid privilege password",
                                                      "command failed", "incorrect password"};
  return texts;
}

std::shared_ptr<const ParserRuleTable> ParserRules() { return Load<ParserRuleTable>(); }
void SetParserRules(ParserRuleTable table) { Store(std::move(table)); }

}  // namespace collector::discovery::classifier
