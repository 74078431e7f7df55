#pragma once
// Flock: a lock file that names the process holding it.
//
// `Lock` writes the pid into a temporary file beside the lock file and hard-links it to
// the lock file's name, which is atomic across processes. A lock file left by a process
// that has ended, or holding no valid pid, is replaced; one held by this process is taken
// again. `Unlock` removes the file only when it still names this process.
//
// Thread safety: one Flock is used by one thread at a time; separate processes coordinate
// through the file system.

#include <string>

#include "internal/errx/error.h"

namespace halyx::flock {

class Flock {
 public:
  // `pid` defaults to this process.
  explicit Flock(std::string path, int pid = -1);

  Error Lock();
  Error Unlock();

  const std::string& path() const { return path_; }
  int pid() const { return pid_; }

 private:
  std::string path_;
  int pid_;
};

// Errors of a lock file, compared by identity with errx::Is.
const Error& ErrBusy();           // "locked by other process"
const Error& ErrInvalidPid();     // "lockfile contains invalid pid for system"
const Error& ErrDeadOwner();      // "lockfile contains pid of process not existent ..."
const Error& ErrRogueDeletion();  // "lockfile owned by me has been removed unexpectedly"

// True when the system knows a process with this number that has not ended.
bool IsProcessAlive(int pid);

}  // namespace halyx::flock
