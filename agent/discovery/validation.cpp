#include "agent/discovery/validation.h"

#include <utility>

#include "collector/discovery/validation.h"
#include "collector/executor/executor.h"
#include "collector/executor/executorcmd/cmdseqcontext.h"
#include "collector/log/kind.h"
#include "internal/messagetypes/access/access.h"
#include "internal/messagetypes/configservice/jobtype/jobtype.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/generator/generator.h"
#include "platform/platform.h"

namespace agent::discovery {

namespace {

namespace log = collector::log;
namespace tolmapi = internal::tolmapi;
using collector::discovery::validationrequest::NewValidationRequest;

// A validation device without a credential gets the local one.
void GiveLocalCredential(dmsg::ValidationDevice& vdev) {
  if (vdev.Access) return;
  vdev.Access = std::make_shared<internal::messagetypes::access::AccessConfig>();
  vdev.Access->CredentialType = internal::messagetypes::access::CredentialTypeLocal;
  vdev.Access->Name = "collector-local";
}

// Builds the request and runs it.
void Run(const Context& ctx, std::shared_ptr<dmsg::MsgValidation> msg,
         const std::string& test_request_id) {
  if (!msg->GetValidationDevice().Device) {
    static log::Kind without_device("validation without a device");
    log::Errorf(log::Limited(ctx, without_device),
                "%v validation without a device - testRequestID:%v", msg->GetType(),
                test_request_id);
    return;
  }
  RunValidationRequest(ctx, NewValidationRequest(std::move(msg), test_request_id));
}

}  // namespace

void RunValidationRequest(const Context& ctx,
                          std::shared_ptr<collector::discovery::ValidationRequest> req) {
  collector::discovery::RunValidation(ctx, std::move(req));
}

void DeviceValidation(const Context& parent, const dmsg::MsgDevicesValidation& msgs,
                      const QuitJobsFunc& quit) {
  if (msgs.ValidationDevices.empty()) return;
  auto msg = std::make_shared<dmsg::MsgDeviceValidation>();
  msg->ValidationDevice = msgs.ValidationDevices.front();
  msg->Accesses = msgs.Accesses;
  msg->RequestAt = msgs.RequestAt;
  msg->MsgDeviceValidationOptions = msgs.MsgDeviceValidationOptions;
  const std::string test_request_id = library::generator::CreateID();
  Context ctx = tolmapi::WithDebugLogging(parent, msg->MsgDeviceValidationOptions.DebugLogging);
  if (msg->MsgDeviceValidationOptions.Force && quit) {
    quit(ctx, std::make_shared<dmsg::ValidationDevice>(msg->ValidationDevice));
  }
  GiveLocalCredential(msg->ValidationDevice);
  Run(ctx, std::move(msg), test_request_id);
}

void FileValidation(const Context& ctx, const dmsg::MsgFileValidation& m) {
  auto msg = std::make_shared<dmsg::MsgFileValidation>(m);
  log::Debugf(ctx, "FileValidation - testRequestID:%v\n", msg->TestRequestID);
  GiveLocalCredential(msg->ValidationDevice);
  Run(ctx, msg, msg->TestRequestID);
}

void CommandValidation(const Context& ctx, const dmsg::MsgCommandValidation& m) {
  auto msg = std::make_shared<dmsg::MsgCommandValidation>(m);
  log::Debugf(ctx, "CommandValidation - testRequestID:%v\n", msg->TestRequestID);
  GiveLocalCredential(msg->ValidationDevice);
  Run(ctx, msg, msg->TestRequestID);
}

void RegValidation(const Context& ctx, const dmsg::MsgRegValidation& m) {
  auto msg = std::make_shared<dmsg::MsgRegValidation>(m);
  log::Debugf(ctx, "RegValidation - testRequestID:%v\n", msg->TestRequestID);
  GiveLocalCredential(msg->ValidationDevice);
  const auto& dev = msg->ValidationDevice.Device;
  if (dev && !dev->IsLocal()) {
    // Only the agent's own registry is read.
    log::Errorf(ctx,
                "registry validation of device %v not run: an agent on %v reads only the "
                "registry of its own host",
                dev->Addr, platform::Host()->OperatingSystem().info.type);
    return;
  }
  Run(ctx, msg, msg->TestRequestID);
}

void ServiceDefinitionTestCollection(
    const Context& ctx,
    const internal::messagetypes::dispatch::servicedefinition::MsgServiceDefinitionTestCollection&
        req) {
  namespace jobtype = internal::messagetypes::configservice::jobtype;
  namespace executor = collector::executor;
  log::Debugf(ctx, "ServiceDefinitionTestCollection - type:%v testRequestID:%v\n",
              req.CollectionType, req.TestRequestID);
  executor::JobConfigData job;
  if (req.CollectionType == "reg") {
    job.Type = std::string(jobtype::kTestReg);
  } else if (req.CollectionType == "file") {
    job.Type = std::string(jobtype::kTestFile);
  } else if (req.CollectionType == "command") {
    job.Type = std::string(jobtype::kTestCommand);
  }
  job.RequestID = req.TestRequestID;
  job.Service = std::make_shared<internal::messagetypes::service::ServiceConfig>(req.Service);
  job.Device = std::make_shared<internal::messagetypes::device::DeviceConfig>(req.Device);
  job.Access = std::make_shared<internal::messagetypes::access::AccessConfig>(req.Access);
  job.Vars = req.Vars;
  job.UpdatedAt = job.LastExecuteAt = library::clock::Default().Now();
  if (job.Service->Timeout.count() == 0)
    job.Service->Timeout = executor::executorjob::DefaultJobTimeout;
  auto cmdseq = executor::executorcmd::NewCmdSeqContext();
  executor::ExecuteDeviceJob(ctx, std::move(job), *cmdseq);
}

}  // namespace agent::discovery
