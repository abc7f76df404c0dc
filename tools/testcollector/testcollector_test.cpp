// The test collector answers a TLS gRPC client that trusts only its certificate and expects
// the name "localhost", and refuses one whose certificate names another host.
#include "tools/testcollector/testcollector.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "collector/grpc/protobuf/agent_pb.h"
#include "tools/testsupport/tempdir.h"

namespace tools::testcollector {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

std::unique_ptr<agent::Agent::Stub> Connect(const std::string& cert_path, int port) {
  std::ifstream in(cert_path);
  std::stringstream pem;
  pem << in.rdbuf();
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = pem.str();
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                           grpc::SslCredentials(ssl), args);
  return agent::Agent::NewStub(channel);
}

TEST(TestCollectorTest, AnswersRequestsAndPushesOnTheStream) {
  TestCollector tc;
  std::string err;
  // The collector writes its certificate and key there.
  testsupport::TempDir dir("tc");
  const auto cert = (dir / "collector.cert").string();
  // The scenario refuses requests of one type; the others get the default answer.
  const auto scenario = (dir / "scenario.txt").string();
  std::ofstream(scenario) << "# answers\nreply Refused false MsgPing {}\n";
  Options o{kKey, "", cert};
  o.scenario = scenario;
  ASSERT_TRUE(tc.Start(o, &err)) << err;
  auto stub = Connect(cert, tc.port());

  for (const char* type : {"Unknown", "Refused"}) {
    agent::RequestMsg req;
    req.set_type(type);
    req.set_traceid("t-1");
    agent::ResponseMsg resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    auto status = stub->Request(&ctx, req, &resp);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(resp.status(), std::string(type) == "Unknown") << type;
    auto ev = tc.WaitEvent("request", type);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)["traceid"], "t-1");
  }

  grpc::ClientContext sctx;
  agent::RequestMsg reg;
  reg.set_type("MsgRegistration");
  auto reader = stub->Register(&sctx, reg);
  ASSERT_TRUE(tc.WaitEvent("register"));
  tc.Command("push MsgAgentConfig {\"Cipher\":\"abc\"}");
  agent::RequestMsg pushed;
  ASSERT_TRUE(reader->Read(&pushed));
  EXPECT_EQ(pushed.type(), "MsgAgentConfig");
  EXPECT_FALSE(pushed.body().empty());
  tc.Command("drop");
  EXPECT_FALSE(reader->Read(&pushed));
}

TEST(TestCollectorTest, CertificateForAnotherNameFailsTheHandshake) {
  TestCollector tc;
  std::string err;
  testsupport::TempDir dir("tc");
  const auto cert = (dir / "collector.cert").string();
  ASSERT_TRUE(tc.Start({kKey, "", cert, true}, &err)) << err;
  auto stub = Connect(cert, tc.port());
  agent::RequestMsg req;
  agent::ResponseMsg resp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  auto status = stub->Request(&ctx, req, &resp);
  EXPECT_FALSE(status.ok());
}

}  // namespace
}  // namespace tools::testcollector
