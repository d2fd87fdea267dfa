/*
 * Redirects the process's standard error into a temporary file and reads it back for tests. The
 * constructor moves descriptor 2 onto the file. stop() puts the saved descriptor back and keeps
 * the final text in finished_, and until then text() reads the live file. messages(), hasMessage()
 * and countContaining() each re-read the whole capture and strip log prefixes through
 * stripLogPrefix.
 */
#include "capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace xpltest {

namespace {

// Seeks to the start and reads to end of file, which leaves the offset at the end. Descriptor 2 is
// a dup of this one and shares that offset, so later writes still append after what was read.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  if (lseek(fd, 0, SEEK_SET) < 0) return out;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

StderrCapture::StderrCapture() {
  char tmpl[] = "/tmp/xpl-stderr-XXXXXX";
  fileFd_ = mkstemp(tmpl);
  if (fileFd_ < 0) return;
  path_ = tmpl;
  // Flushing first sends output already buffered by stdio to the old stderr rather than into the
  // capture.
  fflush(stderr);
  savedFd_ = dup(STDERR_FILENO);
  dup2(fileFd_, STDERR_FILENO);
  active_ = true;
}

StderrCapture::~StderrCapture() {
  stop();
  if (fileFd_ >= 0) close(fileFd_);
  if (!path_.empty()) unlink(path_.c_str());
}

std::string StderrCapture::stop() {
  if (active_) {
    fflush(stderr);
    dup2(savedFd_, STDERR_FILENO);
    close(savedFd_);
    savedFd_ = -1;
    active_ = false;
    finished_ = readAll(fileFd_);
  }
  return finished_;
}

std::string StderrCapture::text() const {
  if (!active_) return finished_;
  fflush(stderr);
  return readAll(fileFd_);
}

// Example: "yy/mm/dd hh:mm:ss ERROR: boom" gives "boom". A stamped line whose tag is not one of
// the three comes back whole, stamp included.
std::string stripLogPrefix(const std::string& line) {
  // "%y/%m/%d %H:%M:%S " is 18 characters.
  if (line.size() < 18 || line[2] != '/' || line[5] != '/' || line[8] != ' ') return line;
  std::string rest = line.substr(18);
  for (const char* tag : {"xPL_DEBUG: ", "ERROR: ", "NOTICE: "}) {
    const std::string t(tag);
    if (rest.compare(0, t.size(), t) == 0) return rest.substr(t.size());
  }
  return line;
}

std::vector<std::string> StderrCapture::messages() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  std::string line;
  while (std::getline(in, line)) out.push_back(stripLogPrefix(line));
  return out;
}

bool StderrCapture::hasMessage(const std::string& message) const {
  for (const auto& m : messages())
    if (m == message) return true;
  return false;
}

int StderrCapture::countContaining(const std::string& fragment) const {
  int n = 0;
  for (const auto& m : messages())
    if (m.find(fragment) != std::string::npos) ++n;
  return n;
}

}  // namespace xpltest
