// state_lock.cpp -- the state directory's lock.
#include "state_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "receivers.h"

namespace tarnwick {
namespace {

// Held open (never closed) while the process lives: closing it would
// release the lock.  Close-on-exec; a detached daemon's fork keeps it.
int heldLockFd = -1;

std::string workingDirectory() {
  char path[PATH_MAX];
  return ::getcwd(path, sizeof path) != nullptr ? std::string(path) : std::string(".");
}

// The lock file opened for locking: created (owner-only) when missing; an
// existing one is opened read-only where the directory or file is not
// writable (flock needs no write access).  -1 with errno when neither works.
int openLockFile() {
  int fd = ::open(kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EROFS || errno == EACCES || errno == EPERM))
    fd = ::open(kLockFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  return fd;
}

}  // namespace

bool lockStateDirectory() {
  if (heldLockFd >= 0) return true;
  const int fd = openLockFile();
  if (fd < 0) {
    const int error = errno;
    kLog.warning("cannot open the lock file %s/%s: %s; another tarnwick could use this directory",
                 workingDirectory().c_str(), kLockFile, std::strerror(error));
    return true;
  }
  int locked;
  while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      kLog.error("the state directory %s is in use by another tarnwick (%s is locked); exiting",
                 workingDirectory().c_str(), kLockFile);
      return false;
    }
    kLog.warning("cannot lock %s/%s: %s; another tarnwick could use this directory", workingDirectory().c_str(),
                 kLockFile, std::strerror(error));
    return true;
  }
  heldLockFd = fd;
  return true;
}

}  // namespace tarnwick
