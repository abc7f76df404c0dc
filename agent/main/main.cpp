#include "agent/main/agent.h"

int main(int argc, char** argv) { return agent::main::Main(argc, argv); }
