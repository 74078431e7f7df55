#pragma once
// Private to the metadata store: the file-system steps it needs beyond the shared file
// utilities (directories with a mode of our choosing, status with its error, removal of
// a tree, lexical path joining), with errors in the shared form (file::MakeSysError).
//
// Thread safety: any thread.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/errx/error.h"

namespace halyx::metadata {

// The elements joined with "/" and cleaned lexically ("a//b/../c" -> "a/c"); empty
// elements are skipped; "" when all are empty.
std::string JoinPath(const std::vector<std::string_view>& elements);

// The home directory of the user running the process (from the user database).
Result<std::string> CurrentUserHome();

// The process's file-creation mask, read without changing it.
mode_t CurrentUmask();

// The status of the path (following links).
Error Stat(const std::string& path);
// Creates one directory level with `mode` when nothing stands at the path.
Error MakeDirIfMissing(const std::string& path, mode_t mode);
// Removes the path and everything under it without following links; a missing path is
// no error.
Error RemoveAll(const std::string& path);

}  // namespace halyx::metadata
