// One connection's own waits against a server that takes the connection and never answers.
#include "collector/client/connclient/sshclient/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace collector::client::connclient::sshclient {
namespace {

using namespace std::chrono_literals;

// A stop ends a dial that waits for the server's greeting (the key exchange would wait for the
// whole time limit): the dial fails, the close hook runs, and every later request fails at once.
TEST(ConnectionTest, AStopEndsADialThatWaitsOnASilentServer) {
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len), 0);

  std::stop_source stop;
  std::atomic<bool> closed{false};
  Connection conn([&](const Context*) { closed = true; }, stop.get_token());
  SSHConfig config;
  config.User = "u";
  config.Timeout = 120s;
  ErrMsg err;
  std::jthread dial([&] { err = conn.Dial(Context(), config, "127.0.0.1", ntohs(sa.sin_port)); });
  pollfd p{silent, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);  // the dial's connection came
  const int held = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(held, 0);
  stop.request_stop();
  dial.join();
  EXPECT_NE(err, nullptr);
  EXPECT_FALSE(conn.Connected());
  for (int i = 0; i < 1000 && !closed; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(closed);
  EXPECT_NE(conn.Dial(Context(), config, "127.0.0.1", ntohs(sa.sin_port)), nullptr);
  ::close(held);
  ::close(silent);
}

}  // namespace
}  // namespace collector::client::connclient::sshclient
