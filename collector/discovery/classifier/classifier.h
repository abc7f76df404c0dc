// The classifier tables of the current discovery configuration. Each is empty at start and
// replaced whole, never changed in place, when a discovery configuration arrives; a reader
// keeps the table that was current when it looked.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/messagetypes/class/class.h"

namespace collector::discovery::classifier {

using ContainerProtocolTable =
    std::map<std::string, std::shared_ptr<internal::messagetypes::class_::Container>>;

std::shared_ptr<const ContainerProtocolTable> ContainerProtocols();
void SetContainerProtocols(ContainerProtocolTable table);

}  // namespace collector::discovery::classifier
