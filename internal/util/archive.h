#pragma once
// Archives and checksums on the service machine.
//
// `Untar` extracts a tar archive, plain or compressed with gzip or bzip2 (told by its
// leading bytes), into a target directory (the working directory when empty). An entry
// lands at the target joined with its name less one leading "./" (a leading "/" is joined
// under the target too); a name that climbs out of the target with ".." fails the
// extraction with an error naming the entry, judged lexically before anything is written.
// Links, hard or symbolic, are skipped whatever they point at (installation packages hold
// both), as are devices and fifos; nothing is ever written through a link. With `names`,
// only those regular files are extracted (compared with the entry name less one leading
// "./"), and a name that is not found is an error. An archive that ends early gives an
// error for which `errx::Is(err, ErrUnexpectedEOF())` holds.
//
// Thread safety: any thread; calls share nothing.

#include <string>
#include <vector>

#include "internal/errx/error.h"

namespace halyx::util {

// The type of a file told by its leading bytes, as its usual extension ("gz", "bz2",
// "tar", "xz", "zip", "zst", "7z", "rar", "Z", "elf", "pdf", "png", "jpg", "gif", "rpm",
// "deb"); "text" when none fits. A file that cannot be read gives its error.
Result<std::string> DetectFileType(const std::string& path);

Error Untar(const std::string& archive, const std::string& target,
            const std::vector<std::string>& names = {});

// The sentinel of an archive whose data ended early ("unexpected EOF").
const Error& ErrUnexpectedEOF();

// The SHA-256 of the file's content, 64 lower-case hexadecimal digits.
Result<std::string> CalcFileSha256(const std::string& path);

}  // namespace halyx::util
