#pragma once
// Helpers the file task kinds of files.h share across their files (defined in files.cpp):
// the checks a path passes before a rollback or a removal may take it.

#include <string>

#include "internal/errx/gofmt.h"

namespace halyx::taskv2 {

// A path a rollback may remove: one that passes ValidatePath and is not the root.
Error CheckRemovable(const std::string& path);

// A directory a rollback may remove, or empty of what it added: also never one of the
// system's own directories or a parent of one.
Error CheckRemovableDir(const std::string& path);

// Whether `path` lies below `dir` (both clean, absolute).
bool Under(const std::string& path, const std::string& dir);

}  // namespace halyx::taskv2
