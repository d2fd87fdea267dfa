// Test support: the library's debug lines on for one scope.
#ifndef XPL_TEST_DEBUG_ON_H
#define XPL_TEST_DEBUG_ON_H

#include "xPL.h"

namespace xpltest {

struct DebugOn {
  DebugOn() { xPL_setDebugging(TRUE); }
  ~DebugOn() { xPL_setDebugging(FALSE); }
  DebugOn(const DebugOn&) = delete;
  DebugOn& operator=(const DebugOn&) = delete;
};

}  // namespace xpltest

#endif
