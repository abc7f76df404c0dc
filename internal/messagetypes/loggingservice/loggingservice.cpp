#include "internal/messagetypes/loggingservice/loggingservice.h"

namespace internal::messagetypes::loggingservice {

void DeviceStatusDetail::AppendOutput(const std::string& command, std::string content) {
  CommandOutput out;
  out.Timestamp = library::clock::Default().Now();
  out.CommandLine = command;
  out.Content = std::move(content);
  std::lock_guard hold(lock_.mu);
  CommandOutputs.push_back(std::move(out));
}

bool DeviceStatusDetail::IsEmpty() const {
  std::lock_guard hold(lock_.mu);
  return CommandOutputs.empty();
}

DeviceStatusDetail DeviceStatusDetail::Snapshot() const {
  std::lock_guard hold(lock_.mu);
  return *this;
}

std::string DeviceStatusDetail::ErrorText(const library::errors::ErrMsg& err) {
  return err ? err->Error() : std::string();
}

library::errors::ErrMsg DeviceStatusDetail::Wrap(const std::string& command,
                                                 library::errors::ErrMsg errmsg) {
  AppendOutput(command, ErrorText(errmsg));
  return errmsg;
}

void DeviceStatusDetail::SetMap(const std::map<std::string, CommandOutput>& outputs) {
  std::lock_guard hold(lock_.mu);
  for (const auto& [key, out] : outputs) CommandOutputs.push_back(out);
}

}  // namespace internal::messagetypes::loggingservice
