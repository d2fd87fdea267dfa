// Test support: the project's programs run as child processes, and bounded
// waiting for what they do.
#ifndef XPL_TEST_CHILD_PROCESS_H
#define XPL_TEST_CHILD_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace xpltest {

// Default bound, in milliseconds, for anything that should happen "soon".
inline constexpr int kSoonMs = 10000;

// Path of a built program: XPL_BIN_DIR + "/" + program.
std::string binPath(const std::string& program);

// Polls `condition` every 10 ms for at most `timeoutMs`, serving the
// library's runtime in this process (when it is up) between polls.
bool eventually(const std::function<bool()>& condition, int timeoutMs = kSoonMs);

// Starts args[0] with `args` (no PATH search) on standard output `outFd` and
// standard error `errFd`, in `cwd` unless that is empty.  Nothing else of
// the test's descriptors is inherited.  Answers the process ID, or -1 when
// fork failed.  The caller keeps its ends of the descriptors.
pid_t spawn(const std::vector<std::string>& args, int outFd, int errFd, const std::string& cwd = "");

// Runs `args` to its end (bounded by `timeoutMs`); answers its exit status,
// -1 when it did not end normally in time.  `err`, when given, gets what it
// wrote to standard error.
int runToEnd(const std::vector<std::string>& args, std::string* err = nullptr, int timeoutMs = kSoonMs);

// `ip WORDS` in this process's network namespace, its output discarded;
// true when it succeeded.  Waits for it without serving the library's
// runtime (a test of the library counts what it does in between).
bool runIp(const std::string& words);

// A running program with its standard output and standard error collected
// through pipes.  A program still running when the object goes away gets
// SIGTERM, then SIGKILL if it does not stop within 3 s.
class Child {
 public:
  // `soonMs` is the bound of the waits below when they are given none.
  explicit Child(const std::vector<std::string>& args, const std::string& cwd = "", int soonMs = kSoonMs);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  [[nodiscard]] bool running() const { return pid_ > 0 && !exited_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  void signal(int sig) const;

  // Waits (bounded) for the exit; false if it is still running.
  bool waitExit() { return waitExit(soonMs_); }
  bool waitExit(int timeoutMs);
  // Exit status, or -1 when the process did not exit normally (or has not
  // exited).
  [[nodiscard]] int exitCode() const;

  // Everything written so far.
  const std::string& out();
  const std::string& err();
  std::vector<std::string> outLines();
  bool errContains(const std::string& text) { return err().find(text) != std::string::npos; }
  bool waitErr(const std::string& text) { return waitErr(text, soonMs_); }
  bool waitErr(const std::string& text, int timeoutMs);
  bool waitOut(const std::string& text) { return waitOut(text, soonMs_); }
  bool waitOut(const std::string& text, int timeoutMs);

  // The reader of the program's standard output goes away.
  void closeOut();

 private:
  void drain();

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int soonMs_;
  bool exited_ = false;
  int status_ = 0;
  std::string out_;
  std::string err_;
};

}  // namespace xpltest

#endif
