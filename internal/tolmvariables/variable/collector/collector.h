// Variable substitution: "$map{key}" references in command lines, paths, patterns, bounds,
// comparison values and parameters are replaced by their values just before use.
//
// Maps (the name compared in lower case): "env", "date", "repo", "param", "client", "config",
// "device", "process", "setting". Encrypted values are decrypted on the way and every decrypted
// value joins the context's list of secrets ("encryptedstrings"), so that logging and record
// masking hide it: always go on with the returned context. Values may hold references of their
// own, which the next pass substitutes; a value that leads back to itself stops after a bounded
// number of passes, before the text grows past 64 times its size (at least 1 MiB), or once the
// passes have read four times that much, with what remains left in place and a warning logged.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/tolmapi/context.h"
#include "internal/tolmvariables/varconstraint/varconstraint.h"
#include "library/encryption/encryption.h"

namespace internal::messagetypes::configservice::monitorconfig {
struct MonitorConfigVars;
}  // namespace internal::messagetypes::configservice::monitorconfig
namespace internal::messagetypes::device {
struct DeviceConfig;
}  // namespace internal::messagetypes::device

namespace internal::tolmvariables::variable::collector {

using internal::tolmapi::Context;
using library::encryption::EncryptedString;

using Params = std::map<std::string, std::string>;

struct ReplaceResult {
  Context ctx;         // carries the decrypted secrets; use it from here on
  std::string text;    // the text with its variables substituted
  bool found = false;  // the source of at least one variable was available
};

struct ReplaceVarConstraintResult {
  Context ctx;
  varconstraint::VarConstraint constraint;  // Value substituted; Name and MatchType unchanged
  std::string name_value;                   // the substituted Name, or empty when it had none
};

// Sources that live with other parts of the program, installed by them at start-up.
struct Lookups {
  // "client": the value of key on the context's connection client when that client is an
  // interactive-terminal client; nothing otherwise.
  std::function<std::optional<std::string>(const Context& ctx, const std::string& key)> client;
  // "setting": the process-wide settings table; nothing (or an empty table) when there is none.
  std::function<std::map<std::string, EncryptedString>()> settings;
};
void SetLookups(Lookups lookups);

// The most passes one substitution makes.
inline constexpr int kMaxPasses = 64;

namespace detail {

// A value as its source holds it.
struct Value {
  std::string text;
  bool secret = false;  // an EncryptedString: decrypted when it carries the prefix
};

// One source map: whether it is available, and its value of a key.
struct Source {
  bool available = false;
  std::function<Value(const std::string& key)> get;
};

struct Sources {
  Source env, repo, param, config, device, process;
};

ReplaceResult Replace(const Context& ctx, std::string_view text, const Sources& sources);

template <class M>
Source FromMap(const M* m, bool available) {
  Source s;
  s.available = m != nullptr && available;
  if (!s.available) return s;
  s.get = [m](const std::string& key) -> Value {
    auto it = m->find(key);
    if (it == m->end()) return {};
    using V = std::remove_cvref_t<decltype(it->second)>;
    if constexpr (std::is_same_v<V, EncryptedString>) {
      return {it->second.String(), true};
    } else {
      return {std::string(it->second), false};
    }
  };
  return s;
}

}  // namespace detail

// Substitutes the variables of text. vars, device and params may be absent; process variables
// need the service name and owner.
template <class Vars = ::internal::messagetypes::configservice::monitorconfig::MonitorConfigVars,
          class Device = ::internal::messagetypes::device::DeviceConfig, class P = Params>
ReplaceResult ReplaceVars(const Context& ctx, std::string_view text,
                          const std::type_identity_t<Vars>* vars,
                          const std::type_identity_t<Device>* device, std::string_view service_name,
                          std::string_view service_owner, const std::type_identity_t<P>* params) {
  detail::Sources s;
  if (vars != nullptr) {
    s.env = detail::FromMap(&vars->EnvMap_flat, !vars->EnvMap_flat.empty());
    // The repository and process maps count as present whenever the variables are given: a
    // record's map is never absent, only empty.
    s.repo = detail::FromMap(&vars->RepoMap_flat, true);
    s.config = detail::FromMap(&vars->ConfigMap_flat, !vars->ConfigMap_flat.empty());
    if (!service_name.empty() && !service_owner.empty()) {
      const auto* process = &vars->ProcessMap_flat;
      s.process.available = true;
      s.process.get = [process, suffix = "#" + std::string(service_name) + "#" +
                                         std::string(service_owner)](const std::string& key) {
        return detail::FromMap(process, true).get(key + suffix);
      };
    }
  }
  if (params != nullptr) s.param = detail::FromMap(params, !params->empty());
  if (device != nullptr) {
    s.device.available = true;
    s.device.get = [device](const std::string& key) -> detail::Value {
      return {std::string(device->GetDeviceConfigField(key)), false};
    };
  }
  return detail::Replace(ctx, text, s);
}

// Substitutes the constraint's Value, then its Name (without service name or owner, so process
// variables do not resolve).
template <class Vars = ::internal::messagetypes::configservice::monitorconfig::MonitorConfigVars,
          class Device = ::internal::messagetypes::device::DeviceConfig, class P = Params>
ReplaceVarConstraintResult ReplaceVarConstraint(const Context& ctx,
                                                const varconstraint::VarConstraint& constraint,
                                                const std::type_identity_t<Vars>* vars,
                                                const std::type_identity_t<Device>* device,
                                                const std::type_identity_t<P>* params) {
  ReplaceVarConstraintResult out{ctx, constraint, {}};
  auto value = ReplaceVars<Vars, Device, P>(ctx, constraint.Value, vars, device, "", "", params);
  out.constraint.Value = std::move(value.text);
  auto name =
      ReplaceVars<Vars, Device, P>(value.ctx, constraint.Name, vars, device, "", "", params);
  out.ctx = std::move(name.ctx);
  if (name.found) out.name_value = std::move(name.text);
  return out;
}

}  // namespace internal::tolmvariables::variable::collector
