#include "library/runtime/readable.h"

#include "library/runtime/runtime.h"
#include "library/runtime/watch/watch.h"

namespace library::runtime {

errors::ErrMsg WatchReadable(int fd, std::stop_token stop, std::function<void()> on_readable,
                             std::function<void()> on_end) {
  if (stop.stop_requested()) {
    if (on_end) on_end();
    return ErrStopped();
  }
  return watch::Add(fd, std::move(stop), std::move(on_readable), std::move(on_end));
}

}  // namespace library::runtime
