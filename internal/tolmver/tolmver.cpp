#include "internal/tolmver/tolmver.h"

#ifndef AGENT_GITHASH
#define AGENT_GITHASH "unknown"
#endif
#ifndef AGENT_BUILDSTAMP
#define AGENT_BUILDSTAMP "unknown"
#endif

namespace internal::tolmver {

std::string Githash() { return AGENT_GITHASH; }
std::string Buildstamp() { return AGENT_BUILDSTAMP; }

}  // namespace internal::tolmver
