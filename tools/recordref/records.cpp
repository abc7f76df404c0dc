#include "tools/recordref/records.h"

#include <chrono>

#include "tools/recordref/shapes.h"

namespace tools::recordref {

namespace cs = internal::messagetypes::changeservice;
namespace cfg = internal::messagetypes::configservice;
namespace dev = internal::messagetypes::device;
namespace acc = internal::messagetypes::access;
namespace svc = internal::messagetypes::service;
namespace disc = internal::messagetypes::dispatch::discovery;
using library::encryption::EncryptedString;
using namespace std::chrono_literals;

namespace {

const Time kAt = At(2024, 6, 10, 8, 30, 15, 250000000);

Time After(Time t, Duration d) {
  t.sec += std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return t;
}

// The change record of the stand-in shapes, in the record of the data model.
std::shared_ptr<cs::ChangeData> RealChangeData(int i) {
  std::string content;
  for (int j = 0; j < 60; ++j) {
    content += "interface GigabitEthernet0/1 description uplink to core mtu 9000\n";
  }
  Time ts = At(2024, 3, 5, 14, 7, 9, 123456789);
  auto cd = std::make_shared<cs::ChangeData>();
  auto& g = cd->Gateway();
  g.Address = "10.1.2.3";
  g.ServiceName = "running-config";
  g.ServiceOwner = "system";
  g.ServiceVersion = 3 + i;
  g.Resource = "show running-config";
  g.EntryID = "7f1c0a52-3c55-4d8e-9b1e-2f0c7d1e9a01";
  g.ConfigKey = "00:11:22:33:44:55#running-config#system#show running-config";
  g.MergeID = dev::MergeIDType("00:11:22:33:44:55");
  g.ChangeType = "update";
  g.ValidationType = "unplanned";
  g.Attribution = {"admin", "scheduler"};
  g.Timestamp = ts;
  g.ModifiedAt = ts;
  g.ModifiedAt.sec -= 3600;
  g.Filetype = "command";
  g.Size = static_cast<int64_t>(content.size());
  g.Checksum = "9b2f8e1c4d7a6b5e3f2a1c0d9e8f7a6b";
  g.Content = content;
  g.Status = "success";
  g.Protocol = "ssh";
  g.OSPlatform = "ios";
  g.OSVersion = "15.2";
  g.Host = "core-sw-01";
  g.TagEntry.Tag = {"prod", "core"};
  g.TagEntry.TagDetail_flat = {{"prod", {"prod", "device", ""}},
                               {"core", {"core", "manual", "CR-1"}}};
  g.ChangeRequestID = {"CR-1"};
  auto& in = cd->Internal();
  in.CommandLine = "show running-config";
  in.ChangedFields = {"checksum", "size"};
  in.CollectionDuration = std::chrono::microseconds(1234567);
  in.CustomMap = {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"},
                  {"f", "6"}, {"g", "7"}, {"h", "8"}, {"i", "9"}, {"j", "10"}};
  in.CustomList = {"References", {"r1", "r2"}};
  in.ChangeTraceID = "1d2c3b4a-5e6f-4a1b-8c2d-3e4f5a6b7c8d";
  in.MonitoredAt = ts;
  in.AccessName = "netops";
  in.ConnType = "shell";
  auto& p = cd->PreviousData;
  p.PrevEntryID = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  p.PrevTimestamp = ts;
  p.PrevTimestamp.sec -= 24 * 3600;
  p.PrevSize = static_cast<int64_t>(content.size()) - 10;
  p.PrevChecksum = "0011223344556677889900aabbccddee";
  cd->Raw = "sameascontent";
  return cd;
}

dev::DeviceConfig Device() {
  dev::DeviceConfig d;
  d.DeviceID = "dev-0001";
  d.AliasID = "alias-core-sw-01";
  d.MergeID = dev::MergeIDType("00:11:22:33:44:55;00:11:22:33:44:56");
  d.CollectorID = "col-9";
  d.CollectorAddr = "10.0.0.5";
  d.OSPlatform = "ios";
  d.OSVersion = "15.2";
  d.OSArch = "x86_64";
  d.Distribution = "ubuntu";
  d.Addr = "10.1.2.3";
  d.AddrType = dev::AddressTypeUnsupported;
  d.ConnType = "shell";
  d.DeviceType = "network";
  d.DeviceProtocol = "ssh";
  d.Properties = {{"sshport", "22,2222"}, {"maxconnections", "3"}};
  d.ContainerID = "c0ffee";
  d.ContainerName = "web";
  d.ContainerImage = "nginx:1.25";
  d.ContainerProtocol = "docker";
  d.ContainerHostID = dev::MergeIDType("00:aa:bb:cc:dd:ee");
  d.PrivilegeType = "sudo";
  d.PrivilegeCommand = "sudo -S";
  d.PromptRegex = R"([#>$]\s*$)";
  d.HostPrivilegeType = "enable";
  d.NoBash = true;
  d.Host = "core-sw-01.example.net";
  d.Tag = {"prod", "core"};
  return d;
}

acc::AccessConfig Access() {
  acc::AccessConfig a;
  a.AccessID = "acc-1";
  a.CredentialType = acc::CredentialTypeSSHPKI;
  a.Name = "netops";
  a.Username = "admin";
  a.Networks = {"10.0.0.0/8", "192.168.1.0/24"};
  a.Password = EncryptedString("ENC(aGVsbG8=)");
  a.Privileged = EncryptedString("enable-secret");
  a.Priority = 2;
  a.AWS = {"eu-west-1", "aws", "123456789012"};
  a.SSHShell = true;
  a.SNMPPort = 161;
  a.Automation = true;
  a.KeyFile = "/etc/keys/netops.pem";
  return a;
}

svc::ServiceConfig Service() {
  svc::ServiceConfig s;
  s.ServiceID = "svc-1";
  s.Name = "running-config";
  s.Owner = "system";
  s.Version = 3;
  s.Alias = "rc";
  s.Interval = 15min;
  internal::messagetypes::configvar::ConfigVar var;
  var.Name = "mode";
  var.Value = EncryptedString("full");
  var.Default = "short";
  var.Description = "output mode";
  var.Required = true;
  var.Encrypted = true;
  s.ConfigVars_flat["mode"] = var;
  s.NoShare = true;
  s.GlobalShare = true;
  s.GlobalActiveShare = true;
  s.Timeout = 90s;
  s.MonitoredFiles.Paths = {"/etc/ssh/sshd_config"};
  s.MonitoredFiles.IgnoreFiles = {"*.bak"};
  s.MonitoredFiles.Sudo = true;
  s.MonitoredFiles.AwkDefaultPrint = true;
  svc::Command c;
  c.Label = "rc";
  c.LabelMax = 4;
  c.CommandLine = "show running-config";
  c.Disable = true;
  c.Path = "/bin";
  c.TimeoutType = "idle";
  c.Timeout = 30s;
  c.SkipGetPrompt = true;
  c.Sudo = true;
  c.ShellModeOnly = true;
  c.SortOutput = true;
  c.ExecOn = "host";
  c.ExecStdinType = "none";
  c.Start = "^Building";
  c.StartInclude = true;
  c.End = "^end$";
  c.EndInclude = true;
  c.AwkDefaultPrint = true;
  c.ParamRegex = {svc::RegexString(R"((\d+))")};
  c.ParamLoop = true;
  c.ParamLoopNewContext = true;
  c.IgnoreError = {svc::RegexString("% Invalid")};
  c.IgnoreEmptyContent = true;
  c.StatusInit = "success";
  s.CommandSeqs = {{"show", {c}, true, "ops"}};
  s.MonitoredRegs = {{"HKLM", R"(SOFTWARE\Vendor)", "Version"}};
  return s;
}

cfg::monitorconfig::MonitorConfigVars MonitorVars() {
  cfg::monitorconfig::MonitorConfigVars v;
  v.ConfigMap_flat = {{"mode", EncryptedString("full")}};
  v.RepoMap_flat = {{"repo", EncryptedString("ENC(cmVwbw==)")}};
  v.EnvMap_flat = {{"PATH", "/usr/bin:/bin"}};
  v.ProcessMap_flat = {{"sshd#22#tcp", "/usr/sbin/sshd -D"}};
  return v;
}

disc::MsgDeviceValidationOptions Options() {
  disc::MsgDeviceValidationOptions o;
  o.Interval = 1h;
  o.Force = true;
  o.DebugLogging = true;
  o.Tags = {{"prod", "device", "CR-1"}};
  o.DeviceTags = {{"10.1.2.3#", "prod,core"}};
  o.ChangeRequestIDs = {"CR-1", "CR-2"};
  o.ChangeValidationType = "planned";
  o.CompletedNameOwners = {"running-config#system"};
  o.Vars = MonitorVars();
  o.AllowAlreadyManaged = true;
  return o;
}

}  // namespace

cs::ChangeDataResult RealChangeResultValue() {
  cs::ChangeDataResult v;
  v.Token = "tok-7c1e";
  v.ChangeDatas = {RealChangeData(0), RealChangeData(1)};
  auto& g = v.ChangeDatas[1]->Gateway();
  g.AliasID = "alias-core-sw-01";
  g.Violations = {{"no-telnet", "no-telnet#system", "2", "", "telnet disabled"}};
  g.Issue = true;
  v.ChangeDatas[1]->Internal().CustomTable = {
      "Ports",
      {"port", "state"},
      {{{"port", "22"}, {"state", "open"}}, {{"port", "23"}, {"state", "closed"}}}};
  return v;
}

cfg::MonitorConfigResponse RealConfigResponseValue() {
  cfg::MonitorConfigResponse v;
  v.LastChecked = kAt;
  cfg::monitorconfig::MonitorConfig m;
  m.MonitorID = "mon-1";
  m.UpdatedAt = kAt;
  m.StartAt = After(kAt, 1min);
  m.Interval = 15min;
  m.ServiceID = "svc-1";
  m.DeviceID = "dev-0001";
  m.AccessID = "acc-1";
  m.Vars = MonitorVars();
  v.Monitors = {m};
  v.Services = {Service()};
  v.Devices = {Device()};
  v.Accesses = {Access()};
  cfg::monitordns::MonitorDNSConfig dns;
  dns.MonitorDNS = {"core-sw-01.example.net", true, {"dev-0001"}, "col-9"};
  dns.MonitorID = "mon-dns-1";
  dns.UpdatedAt = kAt;
  dns.StartAt = After(kAt, 1h);
  v.MonitorDNSs = {dns};
  cfg::MonitorJob j;
  j.Type = cfg::jobtype::JobType("monitorfile");
  j.MonitorID = "mon-9";
  j.UpdatedAt = kAt;
  j.Invalid = true;
  j.Agent = true;
  j.AgentAddr = "10.1.2.4";
  v.InvalidJobs = {j};
  v.Settings = {{"loglevel", EncryptedString("debug")}, {"apikey", EncryptedString("ENC(a2V5)")}};
  return v;
}

disc::MsgDeviceValidation DeviceValidationValue() {
  disc::MsgDeviceValidation v;
  auto a = std::make_shared<acc::AccessConfig>(Access());
  auto b = std::make_shared<acc::AccessConfig>(Access());
  b->AccessID = "acc-2";
  b->Name = "fallback";
  b->CredentialType = acc::CredentialTypeUserPass;
  v.ValidationDevice.Device = std::make_shared<dev::DeviceConfig>(Device());
  v.ValidationDevice.Access = a;
  v.ValidationDevice.ManualAccessID = true;
  v.Accesses = {a, b};
  v.RequestAt = kAt;
  v.MsgDeviceValidationOptions = Options();
  return v;
}

cs::DeviceValidationResult ValidationResultValue() {
  cs::DeviceValidationResult r;
  r.TestRequestID = "req-42";
  r.StartTime = kAt;
  r.Duration = 2500ms;
  r.Err = "one credential failed";
  r.SkipDeviceUpdate = true;
  r.Status = true;
  r.StatusDetail = "Login succeeded";
  r.DeviceID = "dev-0001";
  r.UnmanagedDeviceID = "um-7";
  r.DeviceAddr = "10.1.2.3";
  r.DeviceType = "server";
  r.DeviceProtocol = "ssh";
  r.DevicePort = 2222;
  r.ConnType = "shell";
  r.AccessID = "acc-1";
  r.ManualAccessID = true;
  r.CredentialType = acc::CredentialTypeSSHPKI;
  r.MergeID = dev::MergeIDType("00:11:22:33:44:55");
  r.ContainerID = "c0ffee";
  r.CmdbID = "cmdb-3";
  r.Host = "core-sw-01.example.net";
  r.PromptRegex = R"(\$ $)";
  r.NoBash = true;
  r.MsgDeviceValidationOptions = Options();
  r.OSType = "linux";
  r.OSArch = "x86_64";
  r.OSVersion = "22.04";
  r.Distribution = "ubuntu";
  r.PrivilegeType = "sudo";
  r.PrivilegeCommand = "sudo -S";
  r.Environment = {{"LANG", "C.UTF-8"}, {"HOME", "/root"}};
  r.Software = {{"openssh", "8.9"}, {"nginx", "1.25"}};
  r.Processes = {{"1", "/sbin/init"}};
  r.Listeners = {{"22", "tcp"}};
  dev::Container c;
  c.ContainerID = "c0ffee";
  c.Name = "web";
  c.Addr = "172.17.0.2";
  c.Image = "nginx:1.25";
  c.Protocol = "docker";
  c.DeviceType = "container";
  c.MergeID = "02:42:ac:11:00:02";
  c.OSPlatform = "linux";
  c.OSVersion = "12";
  c.OSArch = "x86_64";
  c.Distribution = "debian";
  c.Hostnames = {"web"};
  c.IPAddrs = {"172.17.0.2"};
  c.VirtualIPAddrs = {"172.17.0.100"};
  c.MACAddrs = {"02:42:ac:11:00:02"};
  c.ConfigVars = {{"port", "80"}};
  r.Containers = {c};
  r.Hostnames = {"core-sw-01"};
  r.IPAddrs = {"10.1.2.3", "fe80::1"};
  r.VirtualIPAddrs = {"10.1.2.100"};
  r.MACAddrs = {"00:11:22:33:44:55"};
  return r;
}

}  // namespace tools::recordref
