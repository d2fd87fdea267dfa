// atomic_file.h -- replacing a file so that a crash or a KILL at any point
// leaves the old content or the new, never a mix: the library's
// configuration file and the hub's client record.  Header-only and free of
// exceptions (the library includes it privately; it is built without them).
#ifndef XPL_SUPPORT_ATOMIC_FILE_H
#define XPL_SUPPORT_ATOMIC_FILE_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "unique_fd.h"

namespace support {

// The directory holding `path`, for the fsync that makes a rename durable.
inline std::string directoryOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Writes all of `data` to `fd`; 0 or the errno of the failing call.
inline int writeAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      return error;
    }
    if (written == 0) return EIO;  // no progress: do not spin
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// The step of replaceFile that failed.
enum class ReplaceStep {
  kNone,
  kOpen,           // the temporary could not be made; nothing changed
  kWrite,          // write, fsync, close or rename; the temporary is gone
  kDirectorySync,  // the new file is in place, its rename maybe not durable
};

struct ReplaceResult {
  ReplaceStep failed = ReplaceStep::kNone;
  int error = 0;  // errno of the failed step
  // The new content is in place (a failing directory sync only weakens the
  // guarantee across a power loss).
  [[nodiscard]] bool replaced() const noexcept {
    return failed == ReplaceStep::kNone || failed == ReplaceStep::kDirectorySync;
  }
};

// Replaces `name` with `content`: the temporary `temporary` (same directory)
// made anew with `mode` (a stale one is removed first; O_EXCL | O_NOFOLLOW,
// so nothing is written through a link planted there), written in full,
// synced and closed, renamed over `name`, then the directory synced.  `dir`
// is a directory descriptor both names are relative to, or AT_FDCWD for
// paths (the directory of `name` is opened for the sync).  On a failure
// before the rename the temporary is removed and the old file stays as it
// was.
inline ReplaceResult replaceFile(int dir, const char* name, const char* temporary, std::string_view content,
                                 mode_t mode) {
  ReplaceResult result;
  ::unlinkat(dir, temporary, 0);  // one a killed write left behind
  Fd fd(::openat(dir, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) {
    result.failed = ReplaceStep::kOpen;
    result.error = errno;
    return result;
  }
  int error = writeAll(fd.get(), content);
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  if (error == 0 && ::close(fd.release()) != 0) error = errno;
  if (error == 0 && ::renameat(dir, temporary, dir, name) != 0) error = errno;
  if (error != 0) {
    fd.reset();
    ::unlinkat(dir, temporary, 0);
    result.failed = ReplaceStep::kWrite;
    result.error = error;
    return result;
  }
  Fd opened;
  if (dir == AT_FDCWD) opened.reset(::open(directoryOf(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int syncDir = dir == AT_FDCWD ? opened.get() : dir;
  if (syncDir < 0 || ::fsync(syncDir) != 0) {
    result.failed = ReplaceStep::kDirectorySync;
    result.error = errno;
  }
  return result;
}

}  // namespace support

#endif  // XPL_SUPPORT_ATOMIC_FILE_H
