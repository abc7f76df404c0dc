// The collector-link envelope messages and service stubs (generated from agent.proto).
#pragma once

#include "collector/grpc/protobuf/agent.grpc.pb.h"  // IWYU pragma: export
#include "collector/grpc/protobuf/agent.pb.h"       // IWYU pragma: export
