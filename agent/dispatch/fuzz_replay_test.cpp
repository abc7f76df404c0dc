// The dispatch path's kept fuzz inputs, replayed: the seed corpus (a message of every routed
// type) and every earlier finding.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "agent/dispatch/fuzz/target.h"
#include "tools/fuzz/expect.h"
#include "tools/testenv/testenv.h"

namespace agent::dispatch::fuzz {
namespace {

TEST(DispatchFuzz, KeptInputsReplay) {
  tools::fuzz::ExpectKeptInputsReplay("agent/dispatch/fuzz", FuzzOne, 7);
}

// The seeds are made from records, so that every route is fuzzed from a body it reads; the
// corpus holds them as they are made now (scripts/fuzz-dispatch seeds writes it).
TEST(DispatchFuzz, TheCorpusHoldsASeedOfEveryRoutedType) {
  std::set<std::string> seeded;
  for (const auto& [name, input] : Seeds()) {
    seeded.insert(input.substr(input.starts_with('=') ? 1 : 0, input.find('\n')));
    const std::filesystem::path file =
        tools::testenv::SourcePath("agent/dispatch/fuzz/corpus/" + name);
    EXPECT_TRUE(std::filesystem::exists(file)) << file << ": run scripts/fuzz-dispatch seeds";
  }
  for (const std::string& type : FuzzRouter().Types()) {
    EXPECT_TRUE(seeded.contains(type)) << type << " has no seed in agent/dispatch/fuzz/target.h";
  }
  // And each seed of a routed type reads without a decoding error.
  for (const auto& [name, input] : Seeds()) {
    if (input.starts_with('=') || name == "unknown-type") continue;
    SCOPED_TRACE(name);
    const std::string type = input.substr(0, input.find('\n'));
    const std::string body = input.substr(input.find('\n') + 1);
    ::agent::RequestMsg msg;
    msg.set_type(type);
    if (type == "MsgAgentConfig") {
      msg.set_body(body);
    } else {
      msg.set_body(internal::messagetypes::agent::EncryptPayload(body).bytes);
    }
    const auto read = FuzzRouter().Read(internal::tolmapi::Background(), msg);
    EXPECT_TRUE(read.known);
    EXPECT_EQ(read.accepted.err, nullptr) << read.accepted.err->Error();
  }
}

}  // namespace
}  // namespace agent::dispatch::fuzz
