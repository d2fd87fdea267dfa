// clock.h -- the one clock of the daemon and the tools.
#ifndef XPL_SUPPORT_CLOCK_H
#define XPL_SUPPORT_CLOCK_H

#include "xPL.h"

namespace support {

// Milliseconds on the monotonic clock: for gaps and deadlines only (it does
// not follow the wall clock, so a clock change moves no deadline).  The
// library's own, so that the program's deadlines and the runtime's timers
// share one time.
inline long long nowMs() noexcept { return xPL_getMonotonicMs(); }

}  // namespace support

#endif  // XPL_SUPPORT_CLOCK_H
