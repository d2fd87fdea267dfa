// unique_fd.h -- one owned descriptor, closed once: the descriptor type of
// the daemon and the tools (the library keeps its own, xpl::UniqueFd; it
// meets this one only inside atomic_file.h).
#ifndef XPL_SUPPORT_UNIQUE_FD_H
#define XPL_SUPPORT_UNIQUE_FD_H

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace support {

// Closes `fd`, keeping errno, so that a failure path may close what it
// opened and still report why it failed.  For descriptors held where an
// owning type cannot be (zero-initialized records); else Fd.
inline void closeKeepingErrno(int fd) noexcept {
  const int savedErrno = errno;
  ::close(fd);
  errno = savedErrno;
}

// Owns one descriptor.  Closing keeps errno, so that a failure path may
// close what it opened and still report why it failed.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) closeKeepingErrno(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace support

#endif  // XPL_SUPPORT_UNIQUE_FD_H
