// The telnet connection against a scripted TCP peer on 127.0.0.1: the exact bytes answered and
// written, and what the reads give.

#include "collector/client/connclient/telnetclient/telnet/telnet.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "collector/client/connclient/telnetclient/telnet/fuzz/target.h"
#include "tools/fuzz/expect.h"
#include "tools/testsshd/testsshd.h"
#include "tools/testtelnetd/testtelnetd.h"

namespace collector::client::connclient::telnetclient::telnet {
namespace {

using namespace std::chrono_literals;
namespace errors = library::errors;
using tools::testtelnetd::ScriptedPeer;

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

std::string Text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }
std::string Text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Shows bytes as numbers, so that a mismatch reads clearly.
std::string Show(const std::string& s) {
  std::ostringstream out;
  for (unsigned char c : s) out << static_cast<int>(c) << ' ';
  return out.str();
}

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    peer_ = ScriptedPeer::Start(&err);
    ASSERT_NE(peer_, nullptr) << err;
  }

  // A new connection to the peer, accepted.
  std::shared_ptr<Conn> Connect() {
    auto [conn, err] = DialTimeout("tcp", Addr(), 5s);
    EXPECT_EQ(err, nullptr);
    EXPECT_TRUE(peer_->Accept());
    return conn;
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(peer_->port()); }

  // Reads data until `want` bytes came (or an error).
  static std::string ReadData(Conn& conn, std::size_t want) {
    std::string got;
    std::uint8_t buf[kBufSize];
    while (got.size() < want) {
      auto [n, err] = conn.Read(buf);
      got += Text(std::span(buf, n));
      if (err) break;
    }
    return got;
  }

  std::unique_ptr<ScriptedPeer> peer_;
};

constexpr int IAC = 255, WILL = 251, WONT = 252, DO = 253, DONT = 254, SB = 250, SE = 240;
constexpr int ECHO = 1, SGA = 3, NAWS = 31;

TEST_F(ConnTest, AnswersEveryNegotiationWithItsExactBytes) {
  struct Case {
    const char* name;
    std::string from_server;
    std::string answer;
  };
  // 65278 by 65278: no byte 255 to double.
  const std::string window = Bytes({IAC, SB, NAWS, 254, 254, 254, 254, IAC, SE});
  const Case cases[] = {
      {"DO ECHO twice: once", Bytes({IAC, DO, ECHO, IAC, DO, ECHO}), Bytes({IAC, WILL, ECHO})},
      {"WILL ECHO twice: twice", Bytes({IAC, WILL, ECHO, IAC, WILL, ECHO}),
       Bytes({IAC, DO, ECHO, IAC, DO, ECHO})},
      {"WONT ECHO twice: twice", Bytes({IAC, WONT, ECHO, IAC, WONT, ECHO}),
       Bytes({IAC, DONT, ECHO, IAC, DONT, ECHO})},
      {"DONT ECHO unagreed: nothing", Bytes({IAC, DONT, ECHO}), ""},
      {"DO then DONT ECHO", Bytes({IAC, DO, ECHO, IAC, DONT, ECHO}),
       Bytes({IAC, WILL, ECHO, IAC, WONT, ECHO})},
      {"WILL SGA then DO SGA: one answer", Bytes({IAC, WILL, SGA, IAC, DO, SGA}),
       Bytes({IAC, DO, SGA})},
      {"DO SGA", Bytes({IAC, DO, SGA}), Bytes({IAC, WILL, SGA})},
      {"WONT SGA unagreed: nothing", Bytes({IAC, WONT, SGA}), ""},
      {"WILL then WONT SGA", Bytes({IAC, WILL, SGA, IAC, WONT, SGA}),
       Bytes({IAC, DO, SGA, IAC, DONT, SGA})},
      {"DO then DONT SGA", Bytes({IAC, DO, SGA, IAC, DONT, SGA}),
       Bytes({IAC, WILL, SGA, IAC, WONT, SGA})},
      {"DO NAWS: the window", Bytes({IAC, DO, NAWS}), Bytes({IAC, WILL, NAWS}) + window},
      {"WILL NAWS refused", Bytes({IAC, WILL, NAWS}), Bytes({IAC, DONT, NAWS})},
      {"WONT NAWS refused", Bytes({IAC, WONT, NAWS}), Bytes({IAC, DONT, NAWS})},
      {"DONT NAWS: nothing", Bytes({IAC, DONT, NAWS}), ""},
      {"DO 24 refused", Bytes({IAC, DO, 24}), Bytes({IAC, WONT, 24})},
      {"WILL 24 refused", Bytes({IAC, WILL, 24}), Bytes({IAC, DONT, 24})},
      {"WONT 24 refused", Bytes({IAC, WONT, 24}), Bytes({IAC, DONT, 24})},
      {"DONT 24: nothing", Bytes({IAC, DONT, 24}), ""},
      {"GA: nothing", Bytes({IAC, 249}), ""},
      {"subnegotiation: nothing", Bytes({IAC, SB, 24, 1, IAC, IAC, 2, IAC, SE}), ""},
      // What busybox telnetd opens with.
      {"telnetd's opening", Bytes({IAC, DO, ECHO, IAC, DO, NAWS, IAC, WILL, ECHO, IAC, WILL, SGA}),
       Bytes({IAC, WILL, ECHO, IAC, WILL, NAWS}) + window + Bytes({IAC, DO, ECHO, IAC, DO, SGA})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Connect();
    ASSERT_NE(conn, nullptr);
    // The data after the negotiation shows when the read has handled all of it.
    ASSERT_TRUE(peer_->Send(c.from_server + "x"));
    EXPECT_EQ(ReadData(*conn, 1), "x");
    EXPECT_EQ(Show(peer_->ReceiveQuiet(100ms)), Show(c.answer));
  }
}

TEST_F(ConnTest, ReadsDataWithoutCommands) {
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  // An escaped 255, a subnegotiation in the middle, and bytes 240-254 of a UTF-8 text as data.
  const std::string smiley = "\xf0\x9f\x98\x80";
  ASSERT_TRUE(peer_->Send("a" + Bytes({IAC, IAC}) + "b" + Bytes({IAC, SB, NAWS, 0, 80, IAC, SE}) +
                          "c" + smiley + "\xfe"));
  EXPECT_EQ(Show(ReadData(*conn, 8)), Show("a\xff"
                                           "bc" +
                                           smiley + "\xfe"));
}

TEST_F(ConnTest, UnknownCommandFailsTheReadAfterTheDataBeforeIt) {
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(peer_->Send("ab" + Bytes({IAC, 241}) + "cd"));
  std::uint8_t buf[16];
  auto r = conn->Read(buf);
  EXPECT_EQ(Text(std::span(buf, r.n)), "ab");
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Error(), "unknown command: 241");
  EXPECT_TRUE(library::errors::Is(r.err, ErrUnknownCommand()));
  // The stream goes on after it.
  EXPECT_EQ(ReadData(*conn, 2), "cd");
}

TEST_F(ConnTest, WriteEscapes) {
  struct Case {
    bool unix_mode;
    std::string text, wire;
  };
  const Case cases[] = {
      {true, "a\nb", "a\r\nb"},
      {false, "a\nb", "a\nb"},
      {false, "\xff", "\xff\xff"},
      {true, "\xff\n\n", "\xff\xff\r\n\r\n"},
      {true, "", ""},
  };
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.text));
    conn->SetUnixWriteMode(c.unix_mode);
    auto r = conn->Write(c.text);
    EXPECT_EQ(r.err, nullptr);
    EXPECT_EQ(r.n, c.wire.size());
    EXPECT_EQ(Show(peer_->ReceiveAtLeast(c.wire.size(), 1s)), Show(c.wire));
  }
  ASSERT_EQ(conn->SetEcho(true), nullptr);
  ASSERT_EQ(conn->SetEcho(false), nullptr);
  EXPECT_EQ(Show(peer_->ReceiveAtLeast(6, 1s)), Show(Bytes({IAC, DO, ECHO, IAC, DONT, ECHO})));
}

TEST_F(ConnTest, ReadUntilAndTheOtherReads) {
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  // The first delimiter that completes wins; a false start hides a delimiter ("aab").
  ASSERT_TRUE(peer_->Send("xab"));
  auto r = conn->ReadUntilIndex({"ab", "b"});
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(Text(r.bytes), "xab");
  EXPECT_EQ(r.index, 0);
  ASSERT_TRUE(peer_->Send("aabab"));
  r = conn->ReadUntil({"ab"});
  EXPECT_EQ(Text(r.bytes), "aabab");
  // An empty delimiter, or none, ends at once.
  EXPECT_EQ(conn->ReadUntil({"q", ""}).bytes.size(), 0u);
  EXPECT_EQ(conn->SkipUntilIndex({}).index, 0);

  ASSERT_TRUE(peer_->Send("skip-me:" + Bytes({IAC, DO, 24}) + "line\nrest;" + "\xc3\xa9" +
                          Bytes({IAC, IAC}) + "\x80" + Bytes({IAC, WILL, 24}) + "z"));
  auto idx = conn->SkipUntilIndex({"nope", ":"});
  EXPECT_EQ(idx.index, 1);
  EXPECT_EQ(conn->ReadString('\n').text, "line\n");
  EXPECT_EQ(conn->SkipBytes(';'), nullptr);
  const std::pair<char32_t, int> runes[] = {{0xE9, 2}, {0xFFFD, 1}, {0xFFFD, 1}, {'z', 1}};
  for (auto [want, size] : runes) {
    auto rr = conn->ReadRune();
    EXPECT_EQ(rr.err, nullptr);
    EXPECT_EQ(rr.r, want);
    EXPECT_EQ(rr.size, size);
  }
  EXPECT_EQ(Show(peer_->ReceiveQuiet(100ms)), Show(Bytes({IAC, WONT, 24, IAC, DONT, 24})));

  // At the end of the stream the reads give nothing but the end.
  ASSERT_TRUE(peer_->Send("partial"));
  peer_->Hangup();
  auto b = conn->ReadBytes('\n');
  EXPECT_TRUE(b.bytes.empty());
  EXPECT_TRUE(errors::Is(b.err, errors::ErrEOF()));
}

TEST_F(ConnTest, ClearBufferDropsWhatWasNotRead) {
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(peer_->Send("abc"));
  EXPECT_EQ(conn->ReadByte().b, 'a');
  conn->ClearBuffer();
  ASSERT_TRUE(peer_->Send("d"));
  EXPECT_EQ(conn->ReadByte().b, 'd');
}

TEST_F(ConnTest, ConnectionErrorsComeBackAsTheyAre) {
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  std::uint8_t buf[8];

  conn->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  auto r = conn->Read(buf);
  EXPECT_TRUE(errors::Is(r.err, ErrTimeout())) << r.err;
  EXPECT_NE(r.err->Error().find("i/o timeout"), std::string::npos);
  conn->SetReadDeadline({});

  // A close from another task ends a waiting read.
  auto pending = std::async(std::launch::async, [&] { return conn->Read(buf); });
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  (void)conn->Close();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto closed = pending.get();
  EXPECT_TRUE(errors::Is(closed.err, ErrNetClosed()));
  EXPECT_EQ(closed.err->Error(), "use of closed network connection");
  EXPECT_TRUE(errors::Is(conn->Write("x").err, ErrNetClosed()));
  EXPECT_TRUE(peer_->PeerClosed());
}

TEST(Dial, Failures) {
  const int port = tools::testsshd::FreePort();
  auto refused = DialTimeout("tcp", "127.0.0.1:" + std::to_string(port), 2s);
  ASSERT_NE(refused.err, nullptr);
  EXPECT_EQ(refused.err->Error(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_EQ(DialTimeout("tcp", "127.0.0.1", 2s).err->Error(),
            "dial tcp 127.0.0.1: missing port in address");
  EXPECT_EQ(DialTimeout("udp", "127.0.0.1:23", 2s).err->Error(), "dial udp: unknown network");
}

// The fuzzing step over the seed corpus and every earlier finding.
TEST(TelnetFuzz, CorpusAndFindingsReplay) {
  tools::fuzz::ExpectKeptInputsReplay(
      "collector/client/connclient/telnetclient/telnet/fuzz",
      [](std::string_view data) {
        fuzz::FuzzOne(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
      },
      5);
}

}  // namespace
}  // namespace collector::client::connclient::telnetclient::telnet
