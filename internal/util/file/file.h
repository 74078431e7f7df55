#pragma once
// Operations on the service machine's own file system.
//
// Failures of the system come back as errors in Go's form ("open /x: no such file or
// directory"); `IsNotExist` tells a missing path. `SaveWithBackup` replaces a file after
// copying its previous content to a time-stamped backup, one writer per path at a time in
// this process; it writes through a temporary file and a rename in the same directory, so
// a failure never leaves half a file, and never overwrites an earlier backup.
//
// Thread safety: every function may be called from any thread. Writers of one path (as the
// same text) are serialised by `SaveWithBackup`; nothing guards against other processes.

#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errx/error.h"

namespace halyx::file {

// The payload of a system failure: the operation, the path and errno.
struct SysError {
  std::string op;
  std::string path;
  int err = 0;
};
// "op path: reason" carrying a SysError.
Error MakeSysError(std::string op, std::string path, int err);
// True when `err` (or a cause) is a system failure with ENOENT.
bool IsNotExist(const Error& err);

// The whole content of the file.
Result<std::string> ReadContent(const std::string& path);
// True when the path's status can be read.
bool IsExist(const std::string& path);
// True when the path exists and is a directory.
bool IsDir(const std::string& path);
// True when the path exists and is not a directory.
bool IsFile(const std::string& path);
// The names of the directory's entries, in ascending byte order.
Result<std::vector<std::string>> ListDir(const std::string& path);
// Nothing when the path exists (whatever its kind); else the directory with every missing
// parent, mode 0750 before the umask.
Error CreateDir(const std::string& path);
// The directory and every missing parent, each made with `mode` (before the umask); an
// existing directory is left as it is, anything else at the path is an error.
Error MkdirAll(const std::string& path, mode_t mode);

// Writes `content` to a temporary file in the path's directory (mode `mode`), flushes it
// to disk and renames it over `path`. On failure the path is untouched and the temporary
// file removed.
Error WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode = 0600);

// Saves `content` to `path` (mode 0600). When the path exists as a file, its content is
// first copied to a backup (mode 0600) in `backup_dir` (the file's own directory when
// empty), named by `BackupName`; a backup of that name already taken (a save within the
// same second) is kept and the new one gets "_0001", "_0002", ... after the stamp, so the
// backups of one second sort by name in the order they were taken. A path that is
// a directory fails with "%s is directory"; a backup that cannot be written fails before
// the file is changed. The backup directory must exist.
Error SaveWithBackup(const std::string& path, std::string_view content,
                     const std::string& backup_dir);
// The backup name of a file name at local time `t`: "-" and the stamp YYYYMMDDhhmmss
// followed by "0700" inserted before the last extension: topology.yml gives
// topology-<stamp>0700.yml, a.tar.gz gives a.tar-<stamp>0700.gz, hosts gives
// hosts-<stamp>0700, .profile gives -<stamp>0700.profile.
std::string BackupName(std::string_view name, const std::tm& t);

// The MD5 of the file's content, 32 lower-case hexadecimal digits.
Result<std::string> CalcMD5(const std::string& path);
// The digest of the file's content by an OpenSSL digest name ("MD5", "SHA256"), in
// lower-case hexadecimal.
Result<std::string> Digest(const std::string& path, const char* algorithm);
// The same of a text.
Result<std::string> TextDigest(std::string_view text, const char* algorithm);

// The system's temporary directory: $TMPDIR, or /tmp when it is unset or empty.
std::string TempBase();

// A new empty directory, mode 0700, named "halyx_tmp_" and a decimal number in TempBase():
// the process id followed by ten random digits. The caller removes it.
Result<std::string> TempDir();
// A mkstemp template in TempBase() for a temporary file of this process: `kind`, "-", the
// process id, "-XXXXXX".
std::string TempFileTemplate(std::string_view kind);
// Removes, from TempBase(), what TempDir and TempFileTemplate (of the given kinds) made for
// processes that no longer run (flock::IsProcessAlive: a zombie has ended) and belonged to
// this user: what a killed process left. The paths removed; the first failure (the others
// still go).
Result<std::vector<std::string>> RemoveOrphanedTemps(const std::vector<std::string_view>& kinds);
// The processes, other than this one, whose entries RemoveOrphanedTemps keeps because they
// still run; none when TempBase() cannot be listed.
std::vector<pid_t> RunningTempMakers(const std::vector<std::string_view>& kinds);

// False when either is empty; else true when `child` contains `parent` anywhere (a plain
// text test, as configuration validation uses it).
bool IsSub(std::string_view parent, std::string_view child);

}  // namespace halyx::file
