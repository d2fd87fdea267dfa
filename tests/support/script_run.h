// script_run.h -- runs one of the project's scripts (or any program) to its
// end from a test and keeps what it wrote, standard output and standard
// error together.
#ifndef XPLTEST_SCRIPT_RUN_H
#define XPLTEST_SCRIPT_RUN_H

#include <string>
#include <vector>

namespace xpltest {

struct ScriptResult {
  int exitCode = -1;  // -1: killed by a signal or could not be started
  std::string output;
};

// Runs argv[0] with the arguments given and waits for it.  The program must
// bound its own run time (the project's scripts do).
ScriptResult runScript(const std::vector<std::string>& argv);

// Exit status of a script that could not do its work in this environment
// (no private network namespace, no valgrind...): the test is skipped.
inline constexpr int kScriptSkipped = 77;

}  // namespace xpltest

#endif  // XPLTEST_SCRIPT_RUN_H
