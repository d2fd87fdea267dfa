// state_lock.h -- one daemon per state directory: an exclusive flock on
// tarnwick.lock beside tarnwick.xml, held for the life of the process.
#ifndef TARNWICK_STATE_LOCK_H
#define TARNWICK_STATE_LOCK_H

namespace tarnwick {

// The lock file, relative to the working directory as kConfigFile is.
inline constexpr const char* kLockFile = "tarnwick.lock";

// Takes the lock of the working directory, without waiting.  Answers false,
// having said which directory is in use, when another process holds it.  A
// lock file that cannot be created or locked (a read-only directory) is
// said in a line and the daemon runs on: it cannot save there either.
bool lockStateDirectory();

}  // namespace tarnwick

#endif  // TARNWICK_STATE_LOCK_H
