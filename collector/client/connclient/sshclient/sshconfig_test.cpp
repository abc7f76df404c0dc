// The configuration made from a credential, and the known-hosts file.
#include "collector/client/connclient/sshclient/sshconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "collector/client/connclient/sshclient/sshtest_test.h"

namespace collector::client::connclient::sshclient {
namespace {

namespace access_ns = internal::messagetypes::access;

TEST(SSHConfigTest, CredentialTypes) {
  struct Case {
    int64_t type;
    std::string err;  // empty: a configuration
  };
  const std::vector<Case> cases = {
      {0, ""},
      {2, "Invalid access type: CredentialTypeLocal"},
      {3, "Invalid access type: CredentialTypeAWS"},
      {4, "Invalid access type: CredentialTypeSNMP"},
      {7, "Invalid access type: CredentialTypeUnknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    AccessConfig a;
    a.CredentialType = static_cast<access_ns::CredentialType>(c.type);
    a.Username = "admin";
    auto r = GetSSHConfig(Context(), a, 7s);
    if (c.err.empty()) {
      ASSERT_EQ(r.err, nullptr);
      EXPECT_EQ(r.config->User, "admin");
      EXPECT_EQ(r.config->Timeout, 7s);
      EXPECT_EQ(r.config->Ciphers.front(), "chacha20-poly1305@openssh.com");
      EXPECT_EQ(r.config->Ciphers.back(), "arcfour");
      EXPECT_EQ(r.config->KeyExchanges.front(), "curve25519-sha256");
      EXPECT_EQ(r.config->KeyExchanges.size(), 11u);
      ASSERT_TRUE(r.config->HostKeyCheck);
    } else {
      ASSERT_NE(r.err, nullptr);
      EXPECT_EQ(r.err->Error(), c.err);
      EXPECT_EQ(r.config, nullptr);
    }
  }
}

TEST(SSHConfigTest, PasswordMethodsInOrderAndKeyboardInteractiveAnswers) {
  for (const std::string password : {"pa55", ""}) {
    AccessConfig a;
    a.Username = "admin";
    a.Password = library::encryption::EncryptedString(password);
    auto cfg = getUserPassCredential(Context(), a);
    ASSERT_EQ(cfg->Auth.size(), 2u);
    EXPECT_EQ(cfg->Auth[0].kind, AuthMethod::Kind::kPassword);
    EXPECT_EQ(cfg->Auth[0].password, password);
    EXPECT_EQ(cfg->Auth[1].kind, AuthMethod::Kind::kKeyboardInteractive);
    EXPECT_EQ(cfg->Auth[1].answer({"Password:", "Again:", "OTP:"}),
              std::vector<std::string>(3, password));
    EXPECT_TRUE(cfg->Auth[1].answer({}).empty());
  }
}

TEST(SSHConfigDeathTest, NoKeyLoadedRefusesEveryKeyCredential) {
  // In a fresh process: the key store of this one may have been loaded by another test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        AccessConfig a;
        a.CredentialType = access_ns::CredentialTypeSSHPKI;
        a.KeyFile = "id_rsa";
        auto r = GetSSHConfig(Context(), a, 7s);
        std::exit(r.err && r.err->Error() ==
                               "No available PKI signers / private keys for PKI access method"
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(KnownHostsTest, FirstUseRecordsEachAddressAndPortAndAChangeIsRefused) {
  TempDir dir;
  const std::string file = dir.path + "/known_hosts";
  KnownHosts hosts(file);
  const HostKey a{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIAAA"};
  const HostKey b{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIBBB"};
  EXPECT_EQ(hosts.Check("10.0.0.1", 22, a), nullptr);
  EXPECT_EQ(hosts.Check("10.0.0.1", 22, a), nullptr);
  // Another port of the same address is another entry.
  EXPECT_EQ(hosts.Check("10.0.0.1", 2222, b), nullptr);
  auto refused = hosts.Check("10.0.0.1", 22, b);
  ASSERT_NE(refused, nullptr);
  EXPECT_TRUE(
      refused->Error().starts_with("knownhosts: key mismatch: 10.0.0.1 presented a "
                                   "ssh-ed25519 host key that differs"))
      << refused->Error();
  EXPECT_NE(refused->Error().find("ssh-keygen -R \"10.0.0.1\""), std::string::npos);
  EXPECT_EQ(ReadFile(file),
            "10.0.0.1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAAA\n"
            "[10.0.0.1]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBBB\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // A new process reads what an earlier one recorded; an entry an operator removed is trusted
  // anew.
  KnownHosts later(file);
  EXPECT_NE(later.Check("10.0.0.1", 2222, a), nullptr);
  std::ofstream(file, std::ios::trunc) << "# emptied\n";
  EXPECT_EQ(later.Check("10.0.0.1", 22, b), nullptr);
  EXPECT_EQ(ReadFile(file), "# emptied\n10.0.0.1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBBB\n");
}

}  // namespace
}  // namespace collector::client::connclient::sshclient
