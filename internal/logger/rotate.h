#pragma once
// The log-file hooks: an append-only file, and the size-rotated internal log.
//
// Both write each entry in the file text format (never coloured) as one piece, create
// their file (0600) and its missing directories (0700) on the first entry, and report a
// write failure to the logger, which shows it on standard error and goes on.
// Thread safety: Fire may be called from any thread at once.

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/logger/logger.h"

namespace halyx::logger {

// Appends every entry to `path`.
HookPtr NewFileHook(std::string path);

struct RotateOptions {
  uint64_t max_size = 100ull * 1024 * 1024;  // bytes a file may reach before it is moved
  size_t max_backups = 3;                    // older backups are removed
  std::chrono::hours max_age{28 * 24};       // backups older than this are removed
};

// Writes to `path` ("halyx.log"); when an entry would take the file beyond max_size it is
// moved aside as "halyx.1.log" (older backups shift to .2, .3, ...) and a new file is
// begun. Backups beyond max_backups or last written more than max_age ago (by the logger's
// clock) are removed whenever a file is opened.
HookPtr NewRotatingHook(std::string path, RotateOptions options = {});

}  // namespace halyx::logger
