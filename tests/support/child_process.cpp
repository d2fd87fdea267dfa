/*
 * Runs the project's programs as child processes with standard output and standard error on
 * non-blocking pipes, and waits for events with a time bound. spawn forks and execs the program.
 * Child creates the pipes, keeps the read ends and the pid, and drain() appends whatever is
 * readable to out_ and err_. Every wait goes through eventually(), which polls every 10 ms and
 * serves the xPL library's messages in this process between polls.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "xPL.h"

namespace xpltest {

std::string binPath(const std::string& program) { return std::string(XPL_BIN_DIR) + "/" + program; }

bool eventually(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (xPL_getFD() != -1) xPL_processMessages(0);
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// argv points into the strings of `args`. The child moves the pipe ends onto 1 and 2, and dup2
// clears close-on-exec, so the O_CLOEXEC pipes survive exec. It then closes everything from 3 up
// and exits with 126 if chdir fails, or 127 if exec fails.
pid_t spawn(const std::vector<std::string>& args, int outFd, int errFd, const std::string& cwd) {
  // Built before fork: the child only calls what is safe after it.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outFd, 1);
    dup2(errFd, 2);
    close_range(3, ~0U, 0);  // no test socket leaks into the program
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// On timeout it returns -1 and leaves stopping the program to the Child destructor; `err` is
// filled only when the program exited in time.
int runToEnd(const std::vector<std::string>& args, std::string* err, int timeoutMs) {
  Child child(args, "", timeoutMs);
  if (!child.waitExit()) return -1;
  if (err != nullptr) *err = child.err();
  return child.exitCode();
}

bool runIp(const std::string& words) {
  const std::string command = "ip " + words + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// If either pipe cannot be created, pid_ stays -1, so running() is false and out() and err() stay
// empty.
Child::Child(const std::vector<std::string>& args, const std::string& cwd, int soonMs) : soonMs_(soonMs) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  pid_ = spawn(args, out[1], err[1], cwd);
  close(out[1]);
  close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  fcntl(outFd_, F_SETFL, O_NONBLOCK);
  fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

Child::~Child() {
  if (running()) {
    kill(pid_, SIGTERM);
    if (!waitExit(3000)) {
      kill(pid_, SIGKILL);
      waitExit(3000);
    }
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void Child::signal(int sig) const {
  if (running()) kill(pid_, sig);
}

// Draining on each poll lets a child that is blocked on a full pipe go on. The drain after the
// wait picks up output written just before exit, and once the exit has been seen waitpid is not
// called again.
bool Child::waitExit(int timeoutMs) {
  const bool done = eventually(
      [&] {
        drain();
        if (exited_) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          exited_ = true;
          status_ = status;
        }
        return exited_;
      },
      timeoutMs);
  drain();
  return done;
}

int Child::exitCode() const { return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

const std::string& Child::out() {
  drain();
  return out_;
}

const std::string& Child::err() {
  drain();
  return err_;
}

// Only lines ended by '\n' are returned: "a\nb\nc" gives {"a","b"}, and "c" waits for more output.
std::vector<std::string> Child::outLines() {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  const std::string& text = out();
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool Child::waitErr(const std::string& text, int timeoutMs) {
  return eventually([&] { return errContains(text); }, timeoutMs);
}

bool Child::waitOut(const std::string& text, int timeoutMs) {
  return eventually([&] { return out().find(text) != std::string::npos; }, timeoutMs);
}

// After this, drain() no longer reads standard output, and the program's further writes there go
// to a pipe with no reader.
void Child::closeOut() {
  if (outFd_ >= 0) close(outFd_);
  outFd_ = -1;
}

void Child::drain() {
  const auto readInto = [](int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got <= 0) return;
      into.append(buffer, static_cast<std::size_t>(got));
    }
  };
  if (outFd_ >= 0) readInto(outFd_, out_);
  if (errFd_ >= 0) readInto(errFd_, err_);
}

}  // namespace xpltest
