// The facts of a classified device and its privilege level, gathered through the classifier's
// function lists and the function interpreter.
//
// Each fact collector runs one function list of the classifier (those of the classify map's
// OS type, the device's container protocol first), reads named fields from the rows the
// functions leave, cleans and filters them and returns one fact. GetMergeID also reserves the
// merge id for the device's address (LockMergeID), released when the validation ends.
//
// GetPrivilegeType finds which privilege the session has or can reach: on a server OS by "id"
// plainly and with elevation ("root", "sudo" or "user", always with the command "sudo"); on a
// network OS by trying "enable" and the classifier's privilege commands until the device takes
// one. Every command tried is kept in the context ("privcmdattempted") so that no validation
// tries one twice.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "collector/discovery/process/process.h"
#include "internal/messagetypes/device/device.h"
#include "internal/tolmapi/context.h"
#include "library/errors/errors.h"

namespace collector::discovery {

using internal::tolmapi::Context;
using library::errors::ErrMsg;
using Classifier = internal::messagetypes::class_::Classifier;
using Function = internal::messagetypes::class_::Function;
using process::ClassifyMap;
using process::CommandOutputMap;
namespace device = internal::messagetypes::device;

template <class T>
struct [[nodiscard]] FactResult {
  T fact{};
  ErrMsg err;
};

FactResult<device::MergeIDType> GetMergeID(const Context& ctx, const Classifier& classifier,
                                           ClassifyMap& classify_map,
                                           CommandOutputMap& cmd_output_map);
FactResult<device::Environment> GetEnvironments(const Context& ctx, const Classifier& classifier,
                                                ClassifyMap& classify_map,
                                                CommandOutputMap& cmd_output_map);
FactResult<std::vector<device::Software>> GetSWInstalled(const Context& ctx,
                                                         const Classifier& classifier,
                                                         ClassifyMap& classify_map,
                                                         CommandOutputMap& cmd_output_map);
FactResult<std::vector<device::Process>> GetProcesses(const Context& ctx,
                                                      const Classifier& classifier,
                                                      ClassifyMap& classify_map,
                                                      CommandOutputMap& cmd_output_map);
FactResult<std::vector<std::string>> GetHostnames(const Context& ctx, const Classifier& classifier,
                                                  ClassifyMap& classify_map,
                                                  CommandOutputMap& cmd_output_map);
FactResult<std::vector<std::string>> GetIPAddrs(const Context& ctx, const Classifier& classifier,
                                                ClassifyMap& classify_map,
                                                CommandOutputMap& cmd_output_map);
FactResult<std::vector<std::string>> GetVirtualIPAddrs(const Context& ctx,
                                                       const Classifier& classifier,
                                                       ClassifyMap& classify_map,
                                                       CommandOutputMap& cmd_output_map);
FactResult<std::vector<std::string>> GetMACAddrs(const Context& ctx, const Classifier& classifier,
                                                 ClassifyMap& classify_map,
                                                 CommandOutputMap& cmd_output_map);
FactResult<std::vector<device::Listener>> GetListeners(const Context& ctx,
                                                       const Classifier& classifier,
                                                       ClassifyMap& classify_map,
                                                       CommandOutputMap& cmd_output_map);

// The functions of the list that apply: those of the OS type (all when it is empty), the ones
// of the device's container protocol first, then those without one.
std::vector<const Function*> getFunctionList(const std::string& ostype,
                                             const std::string& container_protocol,
                                             const std::vector<Function>& functions);

struct [[nodiscard]] PrivilegeResult {
  Context ctx;
  std::string privilegeType;
  std::string privilegeCommand;
  ErrMsg err;
};
// The privilege detection of a server OS ran on this session already: the result of a second
// one ("Privilege command already attempted").
const ErrMsg& ErrPrivilegeAttempted();
PrivilegeResult GetPrivilegeType(const Context& ctx, const Classifier& classifier,
                                 ClassifyMap& classify_map);
PrivilegeResult GetPrivilegeTypeServerOS(const Context& ctx,
                                         const std::string& device_privilege_type);
PrivilegeResult GetPrivilegeTypeNetworkOS(const Context& ctx, const Classifier& classifier,
                                          ClassifyMap& classify_map);

// The merge-id reservations of the validations running: LockMergeID gives the address of
// another device that holds the merge id, or an empty text when the caller now holds it.
// UnlockMergeID releases the merge id only when addr holds it, so that a validation that met
// a duplicate leaves the other device's reservation in place.
std::string LockMergeID(const device::MergeIDType& merge_id, const std::string& addr);
void UnlockMergeID(const device::MergeIDType& merge_id, const std::string& addr);

}  // namespace collector::discovery
