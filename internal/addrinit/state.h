// The module state behind the getters of addrinit.h.
#pragma once

#include <string>

namespace internal::addrinit {

struct State {
  std::string service_name;
  std::string service_private_ip;
  std::string service_webname;
  std::string service_port;
  std::string service_id;
};

namespace detail {
State Read();
void Write(State s);
}  // namespace detail

}  // namespace internal::addrinit
