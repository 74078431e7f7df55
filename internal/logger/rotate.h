#pragma once
// The log-file hooks: an append-only file, and the size-rotated internal log.
//
// Both queue each entry's file text (never coloured) for a writer thread of their own,
// which appends whole lines in batches (see filewriter.h), creates the file (0600) and
// its missing directories (0700) on the first write, and reports a write failure on
// standard error; logging goes on. `Flush` returns once everything fired is written.
// Thread safety: Fire and Flush may be called from any thread at once.

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/logger/logger.h"

namespace halyx::logger {

// Appends every entry to `path` (a path the user named: links are followed).
HookPtr NewFileHook(std::string path);

struct RotateOptions {
  uint64_t max_size = 100ull * 1024 * 1024;  // bytes a file may reach before it is moved
  size_t max_backups = 3;                    // older backups are removed
  std::chrono::hours max_age{28 * 24};       // backups older than this are removed
};

// Writes to `path` ("halyx.log"), which is never opened through a link and must be a
// regular file (a planted link or FIFO is refused, nothing else is touched); when an entry would
// take the file beyond max_size it is moved aside as "halyx.1.log" (older backups shift to .2, .3,
// ...) and a new file is begun. Backups beyond max_backups or last written more than max_age ago
// (by the logger's clock) are removed whenever a file is opened.
HookPtr NewRotatingHook(std::string path, RotateOptions options = {});

}  // namespace halyx::logger
