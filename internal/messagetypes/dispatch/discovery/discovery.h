// Validation requests of the dispatch stream.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/messagetypes/access/access.h"
#include "internal/messagetypes/device/device.h"
#include "internal/messagetypes/dispatch/discovery/options/options.h"
#include "internal/messagetypes/signature/signature.h"
#include "library/clock/time.h"
#include "library/record/record.h"

namespace internal::messagetypes::dispatch::discovery {

using AccessRef = std::shared_ptr<::internal::messagetypes::access::AccessConfig>;
using options::MsgDeviceValidationOptions;

struct ValidationDevice {
  std::shared_ptr<::internal::messagetypes::device::DeviceConfig> Device;
  AccessRef Access;
  bool ManualAccessID = false;
  RECORD_FIELDS(ValidationDevice, FIELD(Device), FIELD(Access), FIELD(ManualAccessID));
};

struct RequiredCommands {
  std::string ServiceID;
  std::string ServiceName;
  std::string ServiceOwner;
  std::vector<signature::SignatureCommand> Commands;
  bool operator==(const RequiredCommands&) const = default;
  RECORD_FIELDS(RequiredCommands, FIELD(ServiceID), FIELD(ServiceName), FIELD(ServiceOwner),
                FIELD(Commands));
};

struct RequiredFiles {
  std::string ServiceID;
  std::string ServiceName;
  std::string ServiceOwner;
  std::vector<signature::SignatureFile> Files;
  bool operator==(const RequiredFiles&) const = default;
  RECORD_FIELDS(RequiredFiles, FIELD(ServiceID), FIELD(ServiceName), FIELD(ServiceOwner),
                FIELD(Files));
};

struct RequiredRegs {
  std::string ServiceID;
  std::string ServiceName;
  std::string ServiceOwner;
  std::vector<signature::SignatureReg> Regs;
  bool operator==(const RequiredRegs&) const = default;
  RECORD_FIELDS(RequiredRegs, FIELD(ServiceID), FIELD(ServiceName), FIELD(ServiceOwner),
                FIELD(Regs));
};

// The common accessors of the four single-device validation requests.
class MsgValidation {
 public:
  virtual ~MsgValidation() = default;
  virtual std::vector<AccessRef> GetAccesses() const = 0;
  virtual MsgDeviceValidationOptions GetOptions() const = 0;
  virtual std::string GetType() const = 0;
  virtual discovery::ValidationDevice GetValidationDevice() const = 0;
};

struct MsgDeviceValidation final : MsgValidation {
  discovery::ValidationDevice ValidationDevice;
  std::vector<AccessRef> Accesses;
  library::clock::Time RequestAt;
  options::MsgDeviceValidationOptions MsgDeviceValidationOptions;

  std::vector<AccessRef> GetAccesses() const override { return Accesses; }
  options::MsgDeviceValidationOptions GetOptions() const override {
    return MsgDeviceValidationOptions;
  }
  std::string GetType() const override { return "platform"; }
  discovery::ValidationDevice GetValidationDevice() const override { return ValidationDevice; }
  std::string GetPersistKey() const { return {}; }

  RECORD_FIELDS(MsgDeviceValidation, EMBED(ValidationDevice), FIELD(Accesses), FIELD(RequestAt),
                EMBED(MsgDeviceValidationOptions));
};

struct MsgDevicesValidation {
  std::vector<discovery::ValidationDevice> ValidationDevices;
  std::vector<AccessRef> Accesses;
  library::clock::Time RequestAt;
  options::MsgDeviceValidationOptions MsgDeviceValidationOptions;
  std::string GetPersistKey() const { return {}; }
  RECORD_FIELDS(MsgDevicesValidation, FIELD(ValidationDevices), FIELD(Accesses), FIELD(RequestAt),
                EMBED(MsgDeviceValidationOptions));
};

struct MsgFileValidation final : MsgValidation {
  discovery::ValidationDevice ValidationDevice;
  options::MsgDeviceValidationOptions MsgDeviceValidationOptions;
  std::string TestRequestID;
  std::vector<RequiredFiles> ReqFiles;
  std::vector<RequiredCommands> ReqCommands;
  std::vector<RequiredRegs> ReqRegs;

  std::vector<AccessRef> GetAccesses() const override { return {ValidationDevice.Access}; }
  options::MsgDeviceValidationOptions GetOptions() const override {
    return MsgDeviceValidationOptions;
  }
  std::string GetType() const override { return "file"; }
  discovery::ValidationDevice GetValidationDevice() const override { return ValidationDevice; }
  std::string GetPersistKey() const { return {}; }

  RECORD_FIELDS(MsgFileValidation, EMBED(ValidationDevice), EMBED(MsgDeviceValidationOptions),
                FIELD(TestRequestID), FIELD(ReqFiles), FIELD(ReqCommands), FIELD(ReqRegs));
};

struct MsgCommandValidation final : MsgValidation {
  discovery::ValidationDevice ValidationDevice;
  options::MsgDeviceValidationOptions MsgDeviceValidationOptions;
  std::string TestRequestID;
  std::vector<RequiredCommands> ReqCommands;
  std::vector<RequiredRegs> ReqRegs;

  std::vector<AccessRef> GetAccesses() const override { return {ValidationDevice.Access}; }
  options::MsgDeviceValidationOptions GetOptions() const override {
    return MsgDeviceValidationOptions;
  }
  std::string GetType() const override { return "command"; }
  discovery::ValidationDevice GetValidationDevice() const override { return ValidationDevice; }
  std::string GetPersistKey() const { return {}; }

  RECORD_FIELDS(MsgCommandValidation, EMBED(ValidationDevice), EMBED(MsgDeviceValidationOptions),
                FIELD(TestRequestID), FIELD(ReqCommands), FIELD(ReqRegs));
};

struct MsgRegValidation final : MsgValidation {
  discovery::ValidationDevice ValidationDevice;
  options::MsgDeviceValidationOptions MsgDeviceValidationOptions;
  std::string TestRequestID;
  std::vector<RequiredRegs> ReqRegs;

  // Registry validations run with the local credential: no credentials of their own.
  std::vector<AccessRef> GetAccesses() const override { return {}; }
  options::MsgDeviceValidationOptions GetOptions() const override {
    return MsgDeviceValidationOptions;
  }
  std::string GetType() const override { return "reg"; }
  discovery::ValidationDevice GetValidationDevice() const override { return ValidationDevice; }
  std::string GetPersistKey() const { return {}; }

  RECORD_FIELDS(MsgRegValidation, EMBED(ValidationDevice), EMBED(MsgDeviceValidationOptions),
                FIELD(TestRequestID), FIELD(ReqRegs));
};

struct DeviceLookupRequest {
  std::string RequestSource;
  std::string RequestType;
  ::internal::messagetypes::device::MergeIDType MergeID;
  std::string UnmangedDeviceID;
  std::string Query;
  RECORD_FIELDS(DeviceLookupRequest, FIELD(RequestSource), FIELD(RequestType), FIELD(MergeID),
                FIELD(UnmangedDeviceID), FIELD(Query));
};

}  // namespace internal::messagetypes::dispatch::discovery
