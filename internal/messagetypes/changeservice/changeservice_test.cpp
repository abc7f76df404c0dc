#include <gtest/gtest.h>

#include "internal/messagetypes/changeservice/changedata.h"
#include "internal/messagetypes/changeservice/validation.h"
#include "internal/messagetypes/document/document.h"
#include "library/format/format.h"

namespace internal::messagetypes::changeservice {
namespace {

TEST(ChangeData, RawIsStoredAsMarkerWhenEqualToContent) {
  ChangeData cd;
  cd.Gateway().Content = "out";
  cd.SetRaw("out", "out");
  EXPECT_EQ(cd.GetRaw(), "sameascontent");
  EXPECT_EQ(cd.GetRawContent(), "out");
  cd.SetRaw("", "");
  EXPECT_EQ(cd.GetRaw(), "sameascontent");
  cd.SetRaw("raw out", "out");
  EXPECT_EQ(cd.GetRaw(), "raw out");
  EXPECT_EQ(cd.GetRawContent(), "raw out");
}

TEST(ChangeData, ChangeIDsCompareWithoutCase) {
  ChangeData cd;
  EXPECT_FALSE(cd.AppendChangeID(""));
  EXPECT_TRUE(cd.AppendChangeID("chg1"));
  EXPECT_FALSE(cd.AppendChangeID("CHG1"));
  EXPECT_EQ(cd.Gateway().ChangeRequestID, (std::vector<std::string>{"chg1"}));
  EXPECT_TRUE(cd.RemoveChangeID("CHG1"));
  EXPECT_TRUE(cd.Gateway().ChangeRequestID.empty());

  cd.Gateway().ChangeRequestID = {"a", "b", "c"};
  EXPECT_FALSE(cd.RemoveChangeID("x"));
  EXPECT_EQ(cd.Gateway().ChangeRequestID, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ChangeData, InitPrevCopiesComparedFields) {
  ChangeData prev;
  auto& g = prev.Gateway();
  g.EntryID = "e1";
  g.Timestamp = library::clock::Time::FromUnix(100, 0);
  g.Filetype = "text file";
  g.Size = 12;
  g.Checksum = "abc";
  g.Content = "hello";
  ChangeData cd;
  cd.InitPrev(prev);
  EXPECT_EQ(cd.PreviousData.PrevEntryID, "e1");
  EXPECT_EQ(cd.PreviousData.PrevTimestamp, g.Timestamp);
  EXPECT_EQ(cd.PreviousData.PrevFiletype, "text file");
  EXPECT_EQ(cd.PreviousData.PrevSize, 12);
  EXPECT_EQ(cd.PreviousData.PrevChecksum, "abc");
  EXPECT_EQ(cd.PreviousData.PrevContent, "hello");
}

TEST(ChangeGatewayData, Accessors) {
  ChangeGatewayData g;
  g.MergeID = "aa:bb";
  EXPECT_EQ(g.GetUniqueID(), "aa:bb");
  g.AliasID = "alias";
  EXPECT_EQ(g.GetUniqueID(), "alias");
  EXPECT_EQ(ChangeGatewayData{}.GetUniqueID(), "");

  EXPECT_EQ(g.GetPlatform(), "");
  g.OSPlatform = "windows";
  EXPECT_EQ(g.GetPlatform(), "windows ()");
  g.OSVersion = "10";
  EXPECT_EQ(g.GetPlatform(), "windows (10)");

  g.ServiceName = " svc ";
  g.ServiceOwner = "own\t";
  EXPECT_EQ(g.GetServiceNameOwner(), "svc#own");
  EXPECT_EQ(g.GetActionDataType(), "change");

  // Tue Mar 5 2024 14:07:09 UTC.
  g.Timestamp = library::clock::Time::FromUnix(1709647629, 0);
  EXPECT_EQ(g.GetTimestamp(), "Tue Mar 5, 14:07:09 UTC");
}

TEST(ChangeGatewayData, GetFieldValue) {
  ChangeGatewayData g;
  g.Resource = "/etc/hosts";
  g.OSPlatform = "linux";
  g.OSVersion = "12";
  g.Size = 5;
  g.TagEntry.Tag = {"t1"};
  struct Case {
    std::string name, value, want;
  } cases[] = {
      {"Resource", "", "/etc/hosts"},
      {"Resource", "given", "given"},
      {"", "GetPlatform()", "linux (12)"},
      {"Nope", "", ""},
      {"Size", "", "<int Value>"},
      {"Tag", "", "<[]string Value>"},  // a field of the embedded tag entry
      {"", "GetTag()", "<[]string Value>"},
      {"", "NoSuchAccessor()", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(g.GetFieldValue(c.name, c.value), c.want) << c.name << " " << c.value;
  }
}

TEST(ChangeData, ValidationType) {
  ChangeData cd;
  EXPECT_EQ(GetValidationType(cd, ""), "unplanned");
  EXPECT_EQ(GetValidationType(cd, "autovalidated"), "autovalidated");
  cd.AppendChangeID("c1");
  EXPECT_EQ(GetValidationType(cd, ""), "planned");
}

TEST(AutomationGatewayData, Accessors) {
  AutomationGatewayData a;
  EXPECT_TRUE(a.GetExecuteHistory().empty());
  a.ExecuteHistory_flat = {"x#y"};
  EXPECT_EQ(a.GetExecuteHistory(), (std::set<std::string>{"x#y"}));
  EXPECT_EQ(a.GetActionDataType(), "automation");
  a.ExecuteRequest.ChangeRequestID = {"c1"};
  EXPECT_EQ(a.GetChangeRequestID(), (std::vector<std::string>{"c1"}));
  a.ResultParams_raw = R"({"p":"v","n":2})";
  auto params = a.GetParams();
  EXPECT_EQ(params["p"].String(), "v");
  EXPECT_EQ(params["n"].String(), "2");
  a.ResultParams_raw = "not json";
  EXPECT_TRUE(a.GetParams().empty());
  EXPECT_EQ(a.GetResource(), "");
}

TEST(ChangeData, DocumentForm) {
  ChangeData cd;
  auto& g = cd.Gateway();
  g.Address = "10.0.0.1";
  g.ServiceName = "svc";
  g.Timestamp = library::clock::Time::FromUnix(1709647629, 500000000);
  g.Content = "a<b>&\"c\"\n";
  g.TagEntry.Tag = {"t"};
  g.TagEntry.TagDetail_flat["t"] = tag::TagDetail{"t", "manual", ""};
  cd.Internal().ChangeTraceID = "tr";
  cd.SetRaw("x", "y");
  const std::string doc = document::ToDocument(cd);
  EXPECT_EQ(doc,
            R"({"Address":"10.0.0.1","ServiceName":"svc","@timestamp":"2024-03-05T14:07:09.5Z",)"
            R"("Content":"a\u003cb\u003e\u0026\"c\"\n","Tag":["t"],)"
            R"("TagDetail_flat":{"t":{"Name":"t","TagType":"manual"}},)"
            R"("ThreadID":"","CustomType":"","CustomString":"","CustomMap":null,)"
            R"("CustomList":{"Name":"","Values":null},)"
            R"("CustomTable":{"Name":"","Headings":null,"Values":null},"ChangeTraceID":"tr",)"
            R"("PrevEntryID":"","PrevTimestamp":"0001-01-01T00:00:00Z",)"
            R"("PrevModifiedAt":"0001-01-01T00:00:00Z","PrevFiletype":"","PrevPermission":"",)"
            R"("PrevOwner":"","PrevGroup":"","PrevSecurity":"","PrevSize":0,"PrevChecksum":"",)"
            R"("PrevContent":"","Raw":"x"})");
}

TEST(AutomationData, DocumentFormNamesAndSets) {
  AutomationData a;
  auto& g = a.AutomationGatewayData;
  g.ExecuteRequest.ExecuteID = "x1";
  g.ExecuteRequest.JobParams_flat["k"] = library::encryption::EncryptedString("v");
  g.ResultParams_raw = R"({"a":1})";
  g.ExecuteHistory_flat = {"n#o"};
  g.Duration = std::chrono::seconds(2);
  a.AutomationInternalData.AutomationTraceID = "tr";
  EXPECT_EQ(document::ToDocument(a),
            R"({"ExecuteID":"x1","JobParams_flat":{"k":"v"},"Duration":2000000000,)"
            R"("ResultParams_raw":"{\"a\":1}","ExecuteHistory_flat":{"n#o":{}},)"
            R"("ThreadID":"","AutomationTraceID":"tr"})");

  AutomationCmdData c;
  c.Content_raw = "automation started";
  c.ExitCode = 0;
  EXPECT_EQ(document::ToDocument(c), R"({"Content_raw":"automation started"})");
}

TEST(ChangeData, PrintsWithFieldNames) {
  ChangeDataResult r;
  r.ChangeDatas.push_back(std::make_shared<ChangeData>());
  r.ChangeDatas[0]->Gateway().Address = "h";
  const std::string text = library::format::ToStringPlus(*r.ChangeDatas[0]);
  EXPECT_EQ(text.rfind("{ConfigData:{ChangeGatewayData:{Address:h ContainerID: ", 0), 0u) << text;
}

TEST(Validation, IsFileValid) {
  struct Case {
    std::string content;
    bool want;
  } cases[] = {{"FILE NOT FOUND", false},
               {"C:\\data\\x.txt", true},
               {"", false},
               {"ls: /x: No such file or directory", false},
               {"path does not exist", false}};
  for (const auto& c : cases) EXPECT_EQ(IsFileValid(c.content), c.want) << c.content;
}

TEST(Validation, IsCommandValid) {
  signature::SignatureCommand sig{"cmd", "notcontains", "ver\\d"};
  auto [ok, err] = IsCommandValid(sig, "ver1");
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, nullptr);
  sig.Type = "contains";
  std::tie(ok, err) = IsCommandValid(sig, "x ver2 y");
  EXPECT_TRUE(ok);
  sig.Value = "";
  EXPECT_TRUE(IsCommandValid(sig, "anything").first);
  sig.Type = "notcontains";
  EXPECT_FALSE(IsCommandValid(sig, "anything").first);
  sig.Value = "(abc";
  std::tie(ok, err) = IsCommandValid(sig, "abc");
  EXPECT_FALSE(ok);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("missing )"), std::string::npos) << err->Error();
}

TEST(Validation, CommonFieldsThroughTheInterface) {
  CommandValidationResult cmd;
  DeviceValidationResult dev;
  for (ValidationResult* r :
       {static_cast<ValidationResult*>(&cmd), static_cast<ValidationResult*>(&dev)}) {
    r->SetAccessID("a1");
    r->SetDNSAddrs("host1");
    r->SetStatus(true);
    r->SetTestRequestID("t1");
    r->SetUnmanagedDeviceID("u1");
    EXPECT_TRUE(r->GetStatus());
    EXPECT_EQ(r->GetTestRequestID(), "t1");
    auto err = r->GetError();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), "");
  }
  EXPECT_EQ(cmd.AccessID, "a1");
  EXPECT_EQ(cmd.Host, "host1");
  EXPECT_EQ(dev.UnmanagedDeviceID, "u1");
  CommandValidationResult fresh;
  fresh.SetUnmanagedDeviceID("u1");
  EXPECT_EQ(library::format::ToString(fresh), library::format::ToString(CommandValidationResult{}));
}

TEST(PolicyViolation, EqualsIgnoresName) {
  PolicyViolation a{"n1", "no", "1", "al", "r"};
  PolicyViolation b{"n2", "no", "1", "al", "r"};
  EXPECT_TRUE(a.Equals(b));
  b.PolicyRule = "other";
  EXPECT_FALSE(a.Equals(b));
}

}  // namespace
}  // namespace internal::messagetypes::changeservice
