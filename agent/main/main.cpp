#include "agent/main/agent.h"
#include "collector/executor/ssh/ssh.h"
#include "collector/executor/telnet/telnet.h"

int main(int argc, char** argv) {
  // The connection factory reaches devices over SSH and telnet through these connectors.
  collector::executor::ssh::InstallConnector();
  collector::executor::telnet::InstallConnector();
  return agent::main::Main(argc, argv);
}
