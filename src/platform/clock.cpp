#include "platform/clock.h"

namespace halvane {

const SystemClock& SystemClock::instance() {
  static const SystemClock clock;
  return clock;
}

}  // namespace halvane
