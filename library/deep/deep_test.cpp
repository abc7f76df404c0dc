#include "library/deep/deep.h"

#include <gtest/gtest.h>

#include "library/clock/time.h"

namespace library::deep {
namespace {

struct Stamp {  // a time value with its own equality: the instant, whatever the zone
  int64_t unix = 0;
  int64_t zone = 0;
  bool Equal(const Stamp& o) const { return unix == o.unix; }
  RECORD_FIELDS(Stamp, FIELD(unix), FIELD(zone));
};

struct Model {
  std::string ID;
  Stamp UpdatedAt;
  RECORD_FIELDS(Model, FIELD(ID), FIELD(UpdatedAt));
};

struct Inner {
  std::string A;
  std::string B;
  RECORD_FIELDS(Inner, FIELD(A), FIELD(B));
};

struct Device {
  Model model;
  std::string Addr;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Properties;
  double Score = 0;
  int64_t Port = 0;
  bool On = false;
  std::shared_ptr<Inner> Detail;
  std::optional<std::vector<int>> Ports;
  std::string secret;
  RECORD_FIELDS(Device, EMBED(model), FIELD(Addr), FIELD(Tags), FIELD(Properties), FIELD(Score),
                FIELD(Port), FIELD(On), FIELD(Detail), FIELD(Ports), FIELD(secret));
};

Device Sample() {
  Device d;
  d.model.ID = "id1";
  d.model.UpdatedAt = {100, 0};
  d.Addr = "10.0.0.1";
  d.Tags = {"a", "b"};
  d.Properties = {{"sshport", "22"}};
  d.Score = 1.5;
  d.Port = 22;
  d.Detail = std::make_shared<Inner>(Inner{"x", "y"});
  return d;
}

std::vector<std::string> Names(const ESEqualResult& r) {
  std::vector<std::string> out;
  for (const auto& d : r.diffs) out.push_back(d.Name);
  return out;
}

TEST(ESEqualTest, EqualRecords) {
  auto a = std::make_shared<Device>(Sample());
  auto b = std::make_shared<Device>(Sample());
  auto r = ESEqual(a, b);
  EXPECT_TRUE(r.diffs.empty());
  EXPECT_TRUE(r.changed.empty());
}

TEST(ESEqualTest, TopFieldAndListElement) {
  auto a = std::make_shared<Device>(Sample());
  auto b = std::make_shared<Device>(Sample());
  b->Addr = "10.0.0.2";
  b->Tags[1] = "c";
  auto r = ESEqual(a, b);
  EXPECT_EQ(r.changed, (std::set<std::string>{"Addr", "Tags"}));
  EXPECT_EQ(Names(r), (std::vector<std::string>{"Addr.", "Tags.slice[1]."}));
  EXPECT_EQ(r.diffs[0].Kind, ValueKind::String);
  EXPECT_EQ(r.diffs[0].Desc, "Addr.: 10.0.0.1 != 10.0.0.2");
}

TEST(ESEqualTest, EmbeddedFieldCountsUnderItsOwnName) {
  auto a = std::make_shared<Device>(Sample());
  auto b = std::make_shared<Device>(Sample());
  b->model.UpdatedAt = {200, 0};
  auto r = ESEqual(a, b);
  EXPECT_EQ(r.changed, (std::set<std::string>{"UpdatedAt"}));
  EXPECT_EQ(Names(r), (std::vector<std::string>{"Model.UpdatedAt."}));
  EXPECT_EQ(r.diffs[0].Kind, ValueKind::Struct);
}

TEST(ESEqualTest, OwnEqualityAndFloatPrecision) {
  auto a = std::make_shared<Device>(Sample());
  auto b = std::make_shared<Device>(Sample());
  b->model.UpdatedAt.zone = 3600;  // same instant, another zone
  b->Score = 1.5 + 1e-12;          // beyond the tenth decimal
  b->secret = "other";             // private to the record
  EXPECT_TRUE(ESEqual(a, b).diffs.empty());
  b->Score = 1.5 + 1e-9;
  EXPECT_EQ(ESEqual(a, b).changed, (std::set<std::string>{"Score"}));
}

TEST(ESEqualTest, ListsMapsAndReferences) {
  auto a = std::make_shared<Device>(Sample());
  auto b = std::make_shared<Device>(Sample());
  b->Tags.push_back("z");
  b->Properties.erase("sshport");
  b->Properties["telnetport"] = "23";
  b->Ports = std::vector<int>{};
  b->Detail = nullptr;
  auto r = ESEqual(a, b);
  EXPECT_EQ(r.changed, (std::set<std::string>{"Tags", "Properties", "Ports", "Detail"}));
  // The map sits at depth 2: it stops at its first difference.
  ASSERT_EQ(r.diffs.size(), 4u);
  EXPECT_EQ(r.diffs[0].Name, "Tags.slice[2].");
  EXPECT_EQ(r.diffs[0].AValue, std::string(kNoValue));
  EXPECT_EQ(r.diffs[1].Name, "Properties.map[sshport].");
  EXPECT_EQ(r.diffs[1].BValue, std::string(kNoKey));
  EXPECT_EQ(r.diffs[2].Name, "Detail.");
  EXPECT_EQ(r.diffs[2].BValue, std::string(kNilPointer));
  EXPECT_EQ(r.diffs[3].Name, "Ports.");
  EXPECT_EQ(r.diffs[3].AValue, std::string(kNilPointer));
  // Compared at depth 0, the same maps report both missing keys.
  auto maps = ESEqual(a->Properties, b->Properties);
  EXPECT_EQ(Names(maps), (std::vector<std::string>{"map[sshport].", "map[telnetport]."}));
  EXPECT_EQ(maps.changed, (std::set<std::string>{"map[sshport]", "map[telnetport]"}));
}

TEST(ESEqualTest, StoreModeStopsInsideNestedValues) {
  auto a = std::make_shared<Device>(Sample());
  auto b = std::make_shared<Device>(Sample());
  b->Detail = std::make_shared<Inner>(Inner{"x2", "y2"});
  auto r = ESEqual(a, b);
  EXPECT_EQ(Names(r), (std::vector<std::string>{"Detail.A."}));
  EXPECT_EQ(r.changed, (std::set<std::string>{"Detail"}));
  // A record compared by value sits at depth 0: all of its fields are still compared.
  auto whole = ESEqual(Inner{"1", "2"}, Inner{"3", "4"});
  EXPECT_EQ(Names(whole), (std::vector<std::string>{"A.", "B."}));
}

TEST(ESEqualTest, NullsAndTypes) {
  auto r = ESEqual(nullptr, Sample());
  ASSERT_EQ(r.diffs.size(), 1u);
  EXPECT_EQ(r.diffs[0].Name, "primitive");
  EXPECT_EQ(r.diffs[0].Kind, ValueKind::Ptr);
  EXPECT_EQ(r.diffs[0].AValue, std::string(kNilPointer));
  EXPECT_TRUE(r.changed.empty());
  EXPECT_TRUE(ESEqual(nullptr, nullptr).diffs.empty());

  std::shared_ptr<Device> none;
  auto typed = ESEqual(none, std::make_shared<Device>(Sample()));
  ASSERT_EQ(typed.diffs.size(), 1u);
  EXPECT_EQ(typed.diffs[0].Name, "primitive");
  EXPECT_TRUE(typed.changed.empty());

  auto types = ESEqual(std::string("1"), int64_t{1});
  ASSERT_EQ(types.diffs.size(), 1u);
  EXPECT_EQ(types.diffs[0].AValue, "string");
  EXPECT_EQ(types.diffs[0].Kind, ValueKind::None);
}

TEST(ESEqualTest, ErrorTexts) {
  struct Failure {
    std::string text;
    std::string Error() const { return text; }
  };
  auto a = std::make_shared<Failure>(Failure{"boom"});
  auto b = std::make_shared<Failure>(Failure{"bang"});
  auto r = ESEqual(a, b);
  ASSERT_EQ(r.diffs.size(), 1u);
  EXPECT_EQ(r.diffs[0].AValue, "boom");
  EXPECT_TRUE(ESEqual(a, std::make_shared<Failure>(Failure{"boom"})).diffs.empty());
}

struct Job {
  clock::Time UpdatedAt;
  RECORD_FIELDS(Job, FIELD(UpdatedAt));
};

TEST(ESEqualTest, ClockTimeComparesTheInstant) {
  Job a{clock::Time::FromUnix(1700000000, 5)};
  Job b{a.UpdatedAt.In(3600, "CET")};
  EXPECT_TRUE(ESEqual(a, b).diffs.empty());
  b.UpdatedAt = clock::Time::FromUnix(1700000001, 5);
  EXPECT_EQ(ESEqual(&a, &b).changed, (std::set<std::string>{"UpdatedAt"}));
}

TEST(ESEqualTest, DiffListIsBounded) {
  std::vector<int> a(MaxDiff + 10, 1), b(MaxDiff + 10, 2);
  EXPECT_EQ(ESEqual(a, b).diffs.size(), MaxDiff);
}

}  // namespace
}  // namespace library::deep
