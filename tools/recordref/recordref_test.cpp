// Both directions against the reference implementation: the reference writes a stream for
// every case and the C++ codec reads it and compares field by field; the C++ codec writes
// every case and the reference reads and checks it; random records make the round trip
// through the C++ codec and the reference compares them.
#include "tools/recordref/recordref.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "internal/messagetypes/messagetypes.h"
#include "tools/recordref/diff.h"
#include "tools/recordref/records.h"
#include "tools/recordref/shapes.h"

namespace tools::recordref {
namespace {

namespace fs = std::filesystem;

template <class T>
std::string ReadOne(std::string_view data, const T& want) {
  T got{};
  if (auto err = mt::DecodeByte(data, got)) return err->Error();
  return Diff(got, want);
}

struct Case {
  std::string name;
  std::function<std::string(std::string_view)> read;  // "" when the stream holds the values
  std::function<std::string()> write;                 // null: C++ has no such shape
};

template <class T>
Case Same(std::string name, T (*value)()) {
  return {name, [value](std::string_view d) { return ReadOne(d, value()); },
          [value] { return mt::Encode(value()); }};
}

std::vector<Case> Cases() {
  return {
      Same("scalars", &ScalarsValue),
      Same(
          "zeros", +[] { return Scalars{}; }),
      Same("times", &TimesValue),
      Same("lists", &ListsValue),
      Same("maps", &MapsValue),
      Same("nested", &OuterValue),
      Same("recursive", &NodeValue),
      Same("change", &ChangeResultValue),
      Same("config", &ConfigResponseValue),
      Same("realchange", &RealChangeResultValue),
      Same("realconfig", &RealConfigResponseValue),
      Same("devicevalidation", &DeviceValidationValue),
      Same("validationresult", &ValidationResultValue),
      Same(
          "toplevel",
          +[] {
            return std::map<std::string, int64_t>{{"a", 1}, {"b", -2}};
          }),
      {"unknown",
       [](std::string_view d) {
         return ReadOne(d, Narrow{"kept", {}, -42});
       },
       nullptr},
      {"missing",
       [](std::string_view d) {
         return ReadOne(d, Fewer{"keep", 7, ""});
       },
       [] { return mt::Encode(NarrowValue()); }},
      {"stream",
       [](std::string_view d) -> std::string {
         mt::Decoder dec(d);
         Item a, b, c;
         Lists l;
         for (auto err : {dec.Decode(a), dec.Decode(b), dec.Decode(l), dec.Decode(c)}) {
           if (err) return err->Error();
         }
         std::string diff = Diff(a, Item{"one", 1}) + Diff(b, Item{"two", 2}) +
                            Diff(l, ListsValue()) + Diff(c, Item{"three", 3});
         Item more;
         if (auto err = dec.Decode(more); !mt::IsEOF(err)) diff += " stream does not end";
         return diff;
       },
       [] {
         mt::Encoder enc;
         (void)enc.Encode(Item{"one", 1});
         (void)enc.Encode(Item{"two", 2});
         (void)enc.Encode(ListsValue());
         (void)enc.Encode(Item{"three", 3});
         return std::string(enc.Take());
       }},
  };
}

class RecordRef : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "recordref.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string ReadFile(const std::string& name) {
    std::ifstream in(dir_ / (name + ".bin"), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

TEST_F(RecordRef, ReferenceWritesCodecReads) {
  RunResult r = RunReference({"write", dir_.string()});
  ASSERT_EQ(r.status, 0) << r.out;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::string data = ReadFile(c.name);
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(c.read(data), "");
  }
}

TEST_F(RecordRef, CodecWritesReferenceReads) {
  std::vector<std::string> written;
  for (const Case& c : Cases()) {
    if (!c.write) continue;
    std::ofstream(dir_ / (c.name + ".bin"), std::ios::binary) << c.write();
    written.push_back(c.name);
  }
  RunResult r = RunReference({"check", dir_.string()});
  EXPECT_EQ(r.status, 0) << r.out;
  for (const auto& name : written) {
    EXPECT_NE(r.out.find("ok " + name + "\n"), std::string::npos) << name << "\n" << r.out;
  }
}

// Decodes every value of the stream as T and writes them again, in one stream.
template <class T>
std::string ReencodeAll(std::string_view data, std::string* err) {
  mt::Decoder dec(data);
  mt::Encoder enc;
  for (;;) {
    T v{};
    auto e = dec.Decode(v);
    if (mt::IsEOF(e)) break;
    if (e) {
      *err = e->Error();
      break;
    }
    if (auto we = enc.Encode(v)) {
      *err = we->Error();
      break;
    }
  }
  return std::string(enc.Take());
}

// Random records written by the reference, read by the C++ codec and written again; the
// reference reads both streams and compares each value with reflect.DeepEqual.
TEST_F(RecordRef, RandomRecordsComeBackAsTheReferenceReadsThem) {
  const std::map<std::string, std::string (*)(std::string_view, std::string*)> records = {
      {"ChangeDataResult", &ReencodeAll<mt::changeservice::ChangeDataResult>},
      {"MonitorConfigResponse", &ReencodeAll<mt::configservice::MonitorConfigResponse>},
      {"MsgDeviceValidation", &ReencodeAll<mt::dispatch::discovery::MsgDeviceValidation>},
      {"DeviceValidationResult", &ReencodeAll<mt::changeservice::DeviceValidationResult>},
  };
  const auto seed = std::to_string(std::random_device{}() & 0x7fffffff);
  SCOPED_TRACE("seed " + seed);
  RunResult w = RunReference({"random-write", dir_.string(), "300", seed});
  ASSERT_EQ(w.status, 0) << w.out;
  for (const auto& [name, reencode] : records) {
    std::ifstream in(dir_ / (name + ".in"), std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    std::string err;
    std::ofstream(dir_ / (name + ".out"), std::ios::binary) << reencode(data.str(), &err);
    EXPECT_EQ(err, "") << name;
  }
  RunResult r = RunReference({"random-check", dir_.string()});
  EXPECT_EQ(r.status, 0) << r.out;
  for (const auto& [name, reencode] : records) {
    EXPECT_NE(r.out.find("ok " + name + " 300\n"), std::string::npos) << name << "\n" << r.out;
  }
}

}  // namespace
}  // namespace tools::recordref
