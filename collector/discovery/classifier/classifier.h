// The classifier tables of the current discovery configuration. Each is empty at start and
// replaced whole, never changed in place, when a discovery configuration arrives; a reader
// keeps the table that was current when it looked.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/messagetypes/class/class.h"

namespace collector::discovery::classifier {

using internal::messagetypes::class_::Classifier;

// Container protocol name to its container definition; a missing entry means the protocol is
// not checked and has no way in.
using ContainerProtocolTable =
    std::map<std::string, std::shared_ptr<internal::messagetypes::class_::Container>>;

std::shared_ptr<const ContainerProtocolTable> ContainerProtocols();
void SetContainerProtocols(ContainerProtocolTable table);

// OS platform name to its platform function (the interactive shell takes its prompt
// expression from it); a missing entry means none.
using PlatformFunctionTable =
    std::map<std::string, std::shared_ptr<internal::messagetypes::class_::Function>>;

std::shared_ptr<const PlatformFunctionTable> PlatformFunctions();
void SetPlatformFunctions(PlatformFunctionTable table);

// The normal classifiers, tried in this order; neither the proxy nor the static one is among
// them.
using ClassifierList = std::vector<std::shared_ptr<const Classifier>>;

std::shared_ptr<const ClassifierList> Classifiers();
void SetClassifiers(ClassifierList list);

// The classifiers of devices known to be unsupported, tried in this order over the transcript
// of a failed validation.
std::shared_ptr<const ClassifierList> Unsupported();
void SetUnsupported(ClassifierList list);

// The classifier of proxy devices and the one tried before the device-type probe; null when
// the configuration has none.
std::shared_ptr<const Classifier> ProxyClassifier();
void SetProxyClassifier(std::shared_ptr<const Classifier> classifier);
std::shared_ptr<const Classifier> StaticClassifier();
void SetStaticClassifier(std::shared_ptr<const Classifier> classifier);

// The file-collection recipes, in the order of preference.
using CollectionList =
    std::vector<std::shared_ptr<const internal::messagetypes::class_::Collection>>;

std::shared_ptr<const CollectionList> Collections();
void SetCollections(CollectionList list);

// Command key (function name ":" command name) to the command of the normal classifiers, so
// that a command can use the output of another classifier's command.
using FuncCommandTable = internal::messagetypes::class_::FuncCommands;

std::shared_ptr<const FuncCommandTable> FuncCommands();
void SetFuncCommands(FuncCommandTable table);

// Output texts of a device that refused a command, and of one that refused the privileged
// password; fixed, in this order.
const std::vector<std::string_view>& BadCmdResponses();
const std::vector<std::string_view>& BadPrivPassword();

// Parser rule key to the rule that names the service definitions whose records it marks.
using ParserRuleTable =
    std::map<std::string, std::shared_ptr<internal::messagetypes::class_::ParserRuleMatch>>;

std::shared_ptr<const ParserRuleTable> ParserRules();
void SetParserRules(ParserRuleTable table);

}  // namespace collector::discovery::classifier
