#include "tools/recordref/shapes.h"

#include "library/format/format.h"

namespace tools::recordref {

Time At(int64_t y, int mo, int d, int h, int mi, int s, int32_t ns, int32_t offset) {
  auto parsed = library::clock::ParseRFC3339(
      library::format::Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", y, mo, d, h, mi, s));
  Time t = parsed.value();
  t.sec -= offset;
  t.nsec = ns;
  t.offset = offset;
  t.zone.clear();
  return t;
}

Scalars ScalarsValue() {
  Scalars v;
  v.B = true;
  v.I = -1;
  v.I8 = -128;
  v.I16 = 32767;
  v.I32 = std::numeric_limits<int32_t>::min();
  v.I64 = std::numeric_limits<int64_t>::min();
  v.U = std::numeric_limits<uint64_t>::max();
  v.U8 = 255;
  v.F = -1.5e300;
  v.S = std::string("h\xc3\xa9llo\0\"w\xc3\xb6rld\n", 15);
  v.Named = "named";
  v.E = LevelKind{3};
  v.D = std::chrono::seconds(90) + Duration(5);
  v.Bytes = {0, 1, 255};
  return v;
}

Times TimesValue() {
  Times v;
  v.UTC = At(2024, 3, 5, 14, 7, 9, 123456789);
  v.East = At(2024, 3, 5, 19, 37, 9, 0, 5 * 3600 + 1800);
  v.West = At(2023, 11, 5, 1, 2, 3, 4, -7 * 3600);
  v.Seconds = At(1900, 1, 1, 0, 0, 0, 0, 3600 + 30);
  v.Old = At(1, 1, 1, 0, 0, 1, 0);
  v.Far = At(9999, 12, 31, 23, 59, 59, 999999999);
  v.Opt = At(2000, 2, 29, 12, 0, 0, 0);
  v.Durs = {Duration(0), Duration(-1), Duration(std::numeric_limits<int64_t>::max()),
            std::chrono::milliseconds(1500)};
  return v;
}

Lists ListsValue() {
  Lists v;
  v.Strs = {"a", "", "c"};
  v.Items = {{"x", 1}, {}};
  v.Refs = {std::make_shared<Item>(Item{"p", 2}), std::make_shared<Item>(Item{"q", 0})};
  v.Ints = {0, -1, int64_t{1} << 40};
  v.Nested = {{"a"}, {}, {"b", "c"}};
  v.Times = {At(2020, 1, 1, 0, 0, 0, 0)};
  return v;
}

Maps MapsValue() {
  Maps v;
  v.Text = {{"a", "1"}, {"", "empty key"}, {"b", ""}};
  v.Ints = {{"neg", -7}, {"zero", 0}};
  v.Items = {{"k", {"n", 5}}};
  v.Refs = {{"r", std::make_shared<Item>(Item{"m", 6})}};
  v.Nested = {{"outer", {{"in", "v"}}}, {"none", {}}};
  v.Set = {"x", "y"};
  v.Keys = {{-1, "m1"}, {0, "zero"}, {int64_t{1} << 50, "big"}};
  return v;
}

Outer OuterValue() {
  Outer v;
  v.Name = "o";
  v.base = {"b1", LevelKind{2}};
  v.Inner = {"i", 3};
  v.Ptr = std::make_shared<Item>(Item{"p", 4});
  v.PtrZero = std::make_shared<Item>();
  return v;
}

Node Leaf(std::string name) {
  Node n;
  n.Name = std::move(name);
  return n;
}

Node NodeValue() {
  Node v = Leaf("root");
  Node a = Leaf("a");
  a.Children.push_back(Leaf("a1"));
  v.Children.push_back(std::move(a));
  v.Children.push_back(Leaf("b"));
  v.Next = std::make_shared<Node>(Leaf("n"));
  v.Next->Next = std::make_shared<Node>(Leaf("nn"));
  v.Index["x"] = std::make_shared<Node>(Leaf("xi"));
  return v;
}

Narrow NarrowValue() { return Narrow{"keep", {{"o", 1}}, 7}; }

std::shared_ptr<ChangeData> ChangeDataValue(int i) {
  std::string content;
  for (int j = 0; j < 60; ++j) {
    content += "interface GigabitEthernet0/1 description uplink to core mtu 9000\n";
  }
  Time ts = At(2024, 3, 5, 14, 7, 9, 123456789);
  auto cd = std::make_shared<ChangeData>();
  auto& g = cd->config.gateway;
  g.Address = "10.1.2.3";
  g.ServiceName = "running-config";
  g.ServiceOwner = "system";
  g.ServiceVersion = 3 + i;
  g.Resource = "show running-config";
  g.EntryID = "7f1c0a52-3c55-4d8e-9b1e-2f0c7d1e9a01";
  g.ConfigKey = "00:11:22:33:44:55#running-config#system#show running-config";
  g.MergeID = "00:11:22:33:44:55";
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
  g.tags.Tag = {"prod", "core"};
  g.tags.TagDetail_flat = {{"prod", {"prod", "device", ""}}, {"core", {"core", "manual", "CR-1"}}};
  g.ChangeRequestID = {"CR-1"};
  auto& in = cd->config.internal;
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
  auto& p = cd->previous;
  p.PrevEntryID = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  p.PrevTimestamp = ts;
  p.PrevTimestamp.sec -= 24 * 3600;
  p.PrevSize = static_cast<int64_t>(content.size()) - 10;
  p.PrevChecksum = "0011223344556677889900aabbccddee";
  cd->Raw = "sameascontent";
  return cd;
}

std::shared_ptr<ChangeData> DistinctChangeData(int i, size_t size) {
  auto cd = ChangeDataValue(0);
  std::string content;
  content.reserve(size + 80);
  for (int j = 0; content.size() < size; ++j) {
    content += library::format::Sprintf(
        "interface GigabitEthernet%d/%d description uplink %d mtu 9000\n", i % 48, j, i * 7 + j);
  }
  content.resize(size);
  auto& g = cd->config.gateway;
  g.Content = content;
  g.Size = static_cast<int64_t>(content.size());
  g.Resource = "show running-config " + std::to_string(i);
  g.EntryID = library::format::Sprintf("%08d-3c55-4d8e-9b1e-2f0c7d1e9a01", i);
  cd->config.internal.CustomMap["a"] = std::to_string(i);
  cd->previous.PrevSize = g.Size - 10;
  return cd;
}

ChangeDataResult ChangeResultValue() {
  ChangeDataResult v;
  v.ChangeDatas = {ChangeDataValue(0), ChangeDataValue(1)};
  return v;
}

MonitorConfigResponse ConfigResponseValue() {
  Time t = At(2024, 1, 2, 3, 4, 5, 0);
  MonitorConfigResponse v;
  v.LastChecked = t;
  MonitorConfig m;
  m.MonitorID = "m1";
  m.UpdatedAt = t;
  m.Interval = std::chrono::minutes(5);
  m.ServiceID = "s1";
  m.DeviceID = "d1";
  m.AccessID = "a1";
  m.Vars.EnvMap_flat = {{"PATH", "/bin"}};
  v.Monitors.push_back(m);
  MonitorJob j;
  j.Type = "monitorfile";
  j.MonitorID = "m9";
  j.Invalid = true;
  j.Agent = true;
  v.InvalidJobs.push_back(j);
  v.Settings = {{"loglevel", "debug"}};
  return v;
}

}  // namespace tools::recordref
