// Test support: capture what the library writes to standard error.
#ifndef XPL_TEST_CAPTURE_H
#define XPL_TEST_CAPTURE_H

#include <string>
#include <vector>

namespace xpltest {

// Redirects file descriptor 2 into a temporary file for its lifetime (or
// until stop()).  The library's log lines are written straight to stderr,
// so this sees them byte for byte.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Stops capturing (idempotent) and answers everything captured.
  std::string stop();
  // Everything captured so far, capture going on.
  std::string text() const;
  // Captured lines with the 18-character timestamp and the tag
  // ("xPL_DEBUG: " / "ERROR: " / "NOTICE: ") removed, in order.
  std::vector<std::string> messages() const;
  // True when some captured message equals `message` exactly.
  bool hasMessage(const std::string& message) const;
  // Number of captured messages that contain `fragment`.
  int countContaining(const std::string& fragment) const;

 private:
  int savedFd_ = -1;
  int fileFd_ = -1;
  std::string path_;
  std::string finished_;
  bool active_ = false;
};

// Strips a log line's timestamp and tag; answers the line unchanged when it
// does not look like a log line.
std::string stripLogPrefix(const std::string& line);

}  // namespace xpltest

#endif
