#include "internal/tolmes/esmodels/model.h"

#include <gtest/gtest.h>

#include "internal/tolmes/esmodels/decode.h"
#include "internal/tolmes/profiler/profiler.h"
#include "library/clock/clock.h"

namespace internal::tolmes::esmodels {
namespace {

using profiler::Profiler;
using json = nlohmann::json;

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override { library::clock::SetDefault(&clock_); }
  void TearDown() override { library::clock::SetDefault(nullptr); }
  library::clock::FakeClock clock_{Time::FromUnix(1704067200, 5)};
};

TEST_F(ModelTest, InitFillsOnlyWhatIsEmpty) {
  Profiler with_id;
  with_id.ID = "given";
  ASSERT_FALSE(with_id.Model::Init("alice"));
  EXPECT_EQ(with_id.Key, "given");
  EXPECT_EQ(with_id.CreatedBy, "alice");
  EXPECT_TRUE(with_id.CreatedAt.Equal(clock_.Now()));

  Profiler bare;
  ASSERT_FALSE(bare.Model::Init("alice"));
  EXPECT_EQ(bare.ID.size(), 36u);
  EXPECT_EQ(bare.Key, bare.ID);

  Profiler made;
  made.CreatedAt = Time::FromUnix(10, 0);
  made.CreatedBy = "bob";
  made.UpdatedBy = "carol";
  ASSERT_FALSE(made.Model::Init("alice"));
  EXPECT_TRUE(made.CreatedAt.Equal(Time::FromUnix(10, 0)));
  EXPECT_EQ(made.CreatedBy, "bob");
  EXPECT_EQ(made.UpdatedBy, "carol");
}

TEST_F(ModelTest, ProfilerInitKeysByIdAndKeepsItsRequest) {
  Profiler p;
  p.Key = "caller-key";
  p.RequestID = "req-7";
  ASSERT_FALSE(p.Init("alice"));
  EXPECT_EQ(p.Key, p.ID);
  EXPECT_EQ(p.RequestID, "req-7");
  EXPECT_EQ(p.RequestType, "request");

  Profiler q;
  ASSERT_FALSE(q.Init("alice"));
  EXPECT_EQ(q.RequestID, q.ID);
}

TEST_F(ModelTest, BeforePutStepsAndTheirErrors) {
  // A partial update fills no creation data.
  Profiler partial;
  partial.ID = "p1";
  partial.ServiceName = "svc";
  ASSERT_FALSE(partial.BeforePut("alice", "trace-1", "idx-1", {false, true}));
  EXPECT_TRUE(partial.CreatedAt.IsZero());
  EXPECT_TRUE(partial.CreatedBy.empty());
  EXPECT_EQ(partial.UpdatedBy, "alice");
  EXPECT_TRUE(partial.UpdatedAt.Equal(clock_.Now()));
  EXPECT_EQ(partial.TraceID, "trace-1");
  EXPECT_EQ(partial.IndexName, "idx-1");

  // Validation runs for a record never read...
  Profiler fresh;
  auto err = fresh.BeforePut("alice", "t", "i", {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(), "model validate error: missing ServiceName for Profiler");
  EXPECT_TRUE(library::errors::Is(err, ErrValidate()));
  EXPECT_EQ(err->Msg(), "missing ServiceName for Profiler");

  // ...not for one read from the store and put again, unless it is rewritten whole.
  Profiler read;
  read.SetPreviousValue(std::make_shared<Profiler>());
  EXPECT_FALSE(read.BeforePut("alice", "t", "i", {}));
  EXPECT_TRUE(read.BeforePut("alice", "t", "i", {true, false}));
}

TEST_F(ModelTest, DocumentLeavesOutEmptyTextsAndUnstoredFields) {
  Profiler p;
  p.ID = "abc";
  p.TraceID = "never";
  p.UpdatedAt = Time::FromUnix(1704067200, 123456789);
  const json doc = json::parse(p.MarshalJSON());
  EXPECT_EQ(doc["ID"], "abc");
  for (const char* absent : {"Key", "CreatedBy", "UpdatedBy", "IndexName", "TraceID"}) {
    EXPECT_FALSE(doc.contains(absent)) << absent;
  }
  EXPECT_EQ(doc["CreatedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(doc["UpdatedAt"], "2024-01-01T00:00:00.123456789Z");
  // Profiler's own fields carry no omission rule.
  EXPECT_EQ(doc["ServiceName"], "");
  EXPECT_EQ(doc["Duration"], 0);
}

TEST_F(ModelTest, DocumentRoundTrip) {
  Profiler p;
  p.ID = "abc";
  p.Key = "abc";
  p.CreatedAt = Time::FromUnix(1704067200, 5).In(3600, "CET");
  p.ServiceName = "svc";
  p.Duration = std::chrono::seconds(30);
  p.MemPProf = {0x00, 0xff, 0x10};
  const json doc = json::parse(p.MarshalJSON());
  EXPECT_EQ(doc["CreatedAt"], "2024-01-01T01:00:00.000000005+01:00");
  EXPECT_EQ(doc["Duration"], 30000000000);
  EXPECT_EQ(doc["MemPProf"], "AP8Q");

  Profiler back;
  ASSERT_FALSE(Decode(doc, back));
  EXPECT_EQ(back.ID, "abc");
  EXPECT_TRUE(back.CreatedAt.Equal(p.CreatedAt));
  EXPECT_EQ(back.Duration, p.Duration);
  EXPECT_EQ(back.MemPProf, p.MemPProf);
  EXPECT_EQ(back.MarshalJSON(), p.MarshalJSON());
}

TEST_F(ModelTest, DecodeNamesTheFieldOfAMismatch) {
  struct Case {
    const char* doc;
    const char* error;  // empty: decodes
  };
  const Case cases[] = {
      {R"({"ID":"a","Unknown":{"x":1},"ServiceName":null})", ""},
      {R"({"ServiceName":5})", "cannot decode number 5 into ServiceName (text expected)"},
      {R"({"Duration":1.5})", "cannot decode number 1.5 into Duration (integer expected)"},
      {R"({"CreatedAt":"yesterday"})", "cannot decode CreatedAt"},
      {R"({"MemPProf":"!!"})", "cannot decode MemPProf"},
      {R"([1])", "cannot decode list into Profiler (object expected)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Profiler p;
    auto err = DecodeText(c.doc, p);
    if (*c.error == '\0') {
      EXPECT_FALSE(err);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err->Error().find(c.error), std::string::npos) << err->Error();
    }
  }
}

}  // namespace
}  // namespace internal::tolmes::esmodels
