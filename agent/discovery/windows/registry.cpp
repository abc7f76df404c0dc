#include "agent/discovery/windows/registry.h"

#include <algorithm>
#include <map>
#include <utility>

#include "collector/cache/cachekey/cachekey.h"
#include "collector/discovery/timeout/timeout.h"
#include "collector/executor/checksum/checksum.h"
#include "collector/log/log.h"
#include "internal/messagetypes/configservice/jobtype/jobtype.h"
#include "internal/tolmapi/tolmapi.h"
#include "internal/tolmvariables/variable/collector/collector.h"
#include "library/errors/errors.h"
#include "library/regexstring/regexstring.h"

namespace agent::discovery::windows {

namespace errors = library::errors;
namespace log = collector::log;
namespace tolmapi = internal::tolmapi;
namespace jobtype = internal::messagetypes::configservice::jobtype;
namespace changeservice = internal::messagetypes::changeservice;
using internal::tolmvariables::variable::collector::ReplaceVars;

HKeyResult GetHKey(std::string_view name) {
  for (const auto& [n, root] : platform::kRegRoots) {
    if (n == name) return {root, nullptr};
  }
  return {platform::kHKeyLocalMachine, errors::Errorf("invalid HKEY:%v", name)};
}

Registry::Registry(std::shared_ptr<platform::HostIF> host, library::clock::Clock* clock,
                   collector::cache::Caches* caches, SubmitFunc submit)
    : host_(std::move(host)), clock_(clock), caches_(caches), submit_(std::move(submit)) {}

std::shared_ptr<platform::HostIF> Registry::Host() const {
  return host_ ? host_ : platform::Host();
}

library::clock::Clock& Registry::Clock() const {
  return clock_ != nullptr ? *clock_ : library::clock::Default();
}

collector::cache::Caches& Registry::Caches() const {
  return caches_ != nullptr ? *caches_ : collector::cache::Default();
}

ContentResult Registry::getRegKeyValuesForPath(const MonitoredReg& entry) {
  auto [root, err] = GetHKey(entry.HKey);
  if (err) return {"", errors::Wrapf(err, "invalid hkey:%v\n", entry.HKey)};
  auto host = Host();
  auto [key, open_err] =
      host->OpenRegKey(root, entry.Path, platform::kKeyQueryValue | platform::kKeyEnumerateSubKeys);
  if (open_err) {
    return {"", errors::Wrapf(open_err, "unable to open hkey:%v, path:%v", entry.HKey, entry.Path)};
  }
  auto names = key->ValueNames(kMaxValueNames);
  if (names.err) {
    return {"", errors::Wrapf(names.err, "error getting subkeys for hkey:%v, path:%v", entry.HKey,
                              entry.Path)};
  }
  // The pattern is compiled once, at the first name it is tested on.
  std::optional<library::regexstring::Regexp> re;
  std::map<std::string, std::string> values;
  for (const auto& name : names.names) {
    if (name.empty()) continue;  // the key's default value
    if (!re) {
      auto compiled = library::regexstring::Compile(entry.Field);
      if (compiled.err) {
        return {"", errors::Wrapf(compiled.err, "unable to compile regex:%v", entry.Field)};
      }
      re = std::move(compiled.re);
    }
    if (!re->MatchString(name)) continue;
    auto [value_key, verr] = host->OpenRegKey(root, entry.Path, platform::kKeyQueryValue);
    if (verr) {
      return {"", errors::Wrapf(verr, "unable to open hkey:%v, path:%v", entry.HKey, entry.Path)};
    }
    auto v = value_key->StringValue(name);
    value_key.reset();  // closed again whether the read worked or not
    if (v.err) {
      return {"", errors::Wrapf(v.err, "unable to get value hkey:%v, path:%v, key:%v", entry.HKey,
                                entry.Path, name)};
    }
    values[entry.HKey + "\\" + entry.Path + "\\" + name] = std::move(v.value);
  }
  if (values.empty()) {
    return {"", errors::Errorf("unable to find any matching keys: hkey:%v, path:%v, key:%v",
                               entry.HKey, entry.Path, entry.Field)};
  }
  std::string content;
  for (const auto& [k, v] : values) content += k + ": " + v + "\n";
  return {std::move(content), nullptr};
}

RegData Registry::getLocalRegContent(const Context&, const JobConfigData& job,
                                     const MonitoredReg& entry) {
  auto [content, err] = getRegKeyValuesForPath(entry);
  if (err) content = err->Error();

  RegData r;
  auto& g = r.G();
  g.Timestamp = Clock().Now();
  g.ModifiedAt = Clock().Now();
  g.Resource = entry.HKey + "\\" + entry.Path + "\\" + entry.Field;
  collector::data::SetJobIdentity(r, job);
  g.Size = static_cast<int64_t>(content.size());
  r.Lines = std::count(content.begin(), content.end(), '\n');
  g.Checksum = collector::executor::checksum::CreateChecksum(content);
  r.I().ChecksumMasked = g.Checksum;
  r.SetContent(std::move(content));
  return r;
}

std::optional<RegDataMap> Registry::getLocalEachRegContent(const Context& ctx,
                                                           const JobConfigData& job) {
  const auto& service = *job.Service;
  // The time limit runs from here; the service record keeps its own Timeout.
  const auto deadline = Clock().Steady() + collector::discovery::timeout::ServiceTimeout(service);
  RegDataMap records;
  for (const auto& entry : service.MonitoredRegs) {
    if (Clock().Steady() >= deadline) break;
    RegData r = getLocalRegContent(ctx, job, entry);
    auto key =
        collector::cache::cachekey::GetRegCacheKey(service.Name, service.Owner, r.G().Resource);
    records.insert_or_assign(std::move(key), std::move(r));  // a later equal resource wins
  }
  if (Clock().Steady() >= deadline) {
    log::Warnf(ctx, "Service timeout servicename: %v serviceowner: %v\n", service.Name,
               service.Owner);
    return std::nullopt;
  }
  return records;
}

ErrMsg Registry::submitRegChangeData(const Context& ctx, const RegDataMap& records,
                                     const JobConfigData& job) {
  ChangeList list;
  list.reserve(records.size());
  for (const auto& [key, r] : records) list.push_back(r.GetChangeData(ctx));
  log::Debugf(ctx, "%v entries sent:%v\n", job.Type, list.size());
  if (submit_) return submit_(ctx, job, list);
  return collector::executor::forwarder::SubmitChange(ctx, job, list, clock_);
}

ErrMsg Registry::ExecuteLocalRegistry(const Context& ctx, const JobConfigData& job) {
  Context c = tolmapi::WithJobType(ctx, jobtype::JobType(std::string(jobtype::kMonitorReg)));
  if (!job.Service || job.Service->MonitoredRegs.empty()) return nullptr;
  const bool test = job.Type == jobtype::kTestReg;
  // A test job compares nothing: only a monitor job loads the device's previous records.
  RegDataMap previous;
  if (!test && job.Device) {
    previous = Caches().GetOrAllocateRegCache(c, job.Device->Addr, job.Device->ContainerID);
  }
  // Usage is counted for the collector service type only; the agent counts none.

  auto read = getLocalEachRegContent(c, job);
  if (!read) return nullptr;

  RegDataMap changed;
  if (test) {
    changed = std::move(*read);
  } else {
    collector::data::FindDiffRegData(changed, previous, *read);
  }
  log::Debugf(c, "submitting %d reg change entries", changed.size());
  if (auto err = submitRegChangeData(c, changed, job)) {
    return errors::Wrapf(err, "Failed to submit changes(%d)", changed.size());
  }
  if (test) {
    tolmapi::GetTestChangeEntryCount(c)->Set(static_cast<int64_t>(changed.size()));
    return nullptr;
  }
  if (!changed.empty()) (void)Caches().RegCacheUpdateChan().Send(std::move(changed));
  return nullptr;
}

void Registry::GetRegValidation(const Context& ctx, ResultQueue results,
                                const MsgRegValidation& msg) {
  auto result = std::make_shared<changeservice::RegValidationResult>();
  const auto& vars = msg.MsgDeviceValidationOptions.Vars;
  const auto* device = msg.ValidationDevice.Device.get();
  auto host = Host();
  std::vector<std::unique_ptr<platform::RegKey>> opened;  // closed when the validation ends
  Context c = ctx;
  for (const auto& req : msg.ReqRegs) {
    for (const auto& reg : req.Regs) {
      log::Debugf(c, "reqReg:%+v\n", reg);
      bool valid = false;
      bool stop = false;
      auto hkey =
          ReplaceVars(c, reg.HKey, &vars, device, req.ServiceName, req.ServiceOwner, nullptr);
      c = hkey.ctx;
      auto [root, err] = GetHKey(hkey.text);
      if (err) {
        log::Warnf(c, "unable to find hkey:%v", hkey.text);
      } else {
        auto path =
            ReplaceVars(c, reg.Path, &vars, device, req.ServiceName, req.ServiceOwner, nullptr);
        c = path.ctx;
        auto [key, open_err] = host->OpenRegKey(root, path.text, platform::kKeyQueryValue);
        if (open_err) {
          log::Warnf(c, "unable to find hkey:%v path:%v", hkey.text, path.text);
        } else {
          auto field =
              ReplaceVars(c, reg.Field, &vars, device, req.ServiceName, req.ServiceOwner, nullptr);
          c = field.ctx;
          auto value = key->StringValue(field.text);
          opened.push_back(std::move(key));
          if (value.err) {
            log::Warnf(c, "unable to find field name:%v", field.text);
          } else {
            log::Debugf(c, "keyValue:%+v\n", value.value);
            if (reg.Value.empty()) {
              valid = true;
            } else {
              auto re = library::regexstring::Compile(reg.Value);
              if (re.err) {
                result->Err =
                    errors::Wrapf(re.err, "unable to compile regex:%v", reg.Value)->Error();
                stop = true;
              } else {
                valid = re.re.MatchString(value.value);
              }
            }
          }
        }
      }
      result->ReqRegResults.push_back({req.ServiceID, valid});
      if (stop) break;  // the rest of this requirement is not tested
    }
  }
  (void)results.Send(std::move(result));  // a queue closed meanwhile drops it
}

}  // namespace agent::discovery::windows
