#include "collector/flags/state.h"

namespace collector::flags::detail {

ValueStore& Values() {
  static ValueStore v;
  return v;
}

}  // namespace collector::flags::detail
