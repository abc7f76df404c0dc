// The file-collection recipe of a device: which of the discovery configuration's recipes tells
// a file job how to list files, read their types and checksums and print their contents there.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "collector/discovery/classifier/classifier.h"
#include "internal/messagetypes/device/device.h"
#include "internal/tolmapi/context.h"
#include "library/errors/errors.h"

namespace collector::executor::commandcontext {

using internal::tolmapi::Context;
using library::errors::ErrMsg;
using DeviceConfig = internal::messagetypes::device::DeviceConfig;
using Collection = internal::messagetypes::class_::Collection;
using ClassifyMap = std::map<std::string, std::string>;

struct [[nodiscard]] CommandContextResult {
  Context ctx;  // always usable: the parent, with "commandfunction" when a recipe was chosen
  ErrMsg err;
};

// Walks the recipes in order and stores a copy of the first that fits under "commandfunction":
// one whose preconditions hold for the classify map, or, for one without preconditions, whose
// OS type (lower-cased) is the device's "ostype" (for a proxy device: the family of this host).
// A precondition test that fails is logged and skipped; its error is the result's when no later
// test succeeded, even if a later recipe was chosen.
CommandContextResult GetCommandContext(const Context& parent, const DeviceConfig* device,
                                       const ClassifyMap& classify);
// The same over the given recipes.
CommandContextResult GetCommandContext(const Context& parent, const DeviceConfig* device,
                                       const ClassifyMap& classify,
                                       const discovery::classifier::CollectionList& collections);

struct [[nodiscard]] OSTypeResult {
  std::string os_type;
  ErrMsg err;
};

// The family of the host this program runs on ("linux", "windows", ...).
OSTypeResult GetLocalOSType();
// The family a platform name names: the first of linux, solaris, windows, darwin, aix, freebsd
// and netbsd it contains (compared in lower case).
OSTypeResult OSTypeOf(const std::string& platform);

}  // namespace collector::executor::commandcontext
