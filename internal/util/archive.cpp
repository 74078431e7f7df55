/*
 * Detects file types from their leading bytes, extracts tar archives with libarchive, and offers a
 * SHA-256 helper. DetectFileType reads at most the first 512 bytes and matches them against
 * kMagics in table order. Untar uses that answer to pick the decompression filter, then walks the
 * entries: it joins each name under the cleaned target with JoinClean, refuses any entry that
 * Outside reports, skips links and special files, and writes regular files through ExtractRegular.
 * libarchive failures pass through ArchiveError, which wraps the ErrUnexpectedEOF sentinel
 * whenever the message speaks of a truncation.
 */
#include "internal/util/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/errx/gofmt.h"
#include "internal/logger/logger.h"
#include "internal/util/file/file.h"
#include "internal/util/path.h"
#include "internal/util/strings/strings.h"

namespace halyx::util {

namespace {

// One signature: the bytes expected at offset, named by type. The entry with a null type ends the
// table.
struct Magic {
  size_t offset;
  std::string_view bytes;
  const char* type;
};

// Most specific first: a tar is told by "ustar" at 257, after the compressed forms.
const std::array<Magic, 20> kMagics = {{
    {0, std::string_view("\x1f\x8b\x08", 3), "gz"},
    {0, "BZh", "bz2"},
    {0,
     std::string_view("\xfd"
                      "7zXZ\x00",
                      6),
     "xz"},
    {0, std::string_view("\x28\xb5\x2f\xfd", 4), "zst"},
    {0, std::string_view("7z\xbc\xaf\x27\x1c", 6), "7z"},
    {0, std::string_view("PK\x03\x04", 4), "zip"},
    {0, std::string_view("PK\x05\x06", 4), "zip"},
    {0, std::string_view("PK\x07\x08", 4), "zip"},
    {0, std::string_view("Rar!\x1a\x07", 6), "rar"},
    {0, std::string_view("\x1f\x9d", 2), "Z"},
    {0, std::string_view("\x1f\xa0", 2), "Z"},
    {0,
     std::string_view("\x7f"
                      "ELF",
                      4),
     "elf"},
    {0, "%PDF", "pdf"},
    {0, std::string_view("\x89PNG", 4), "png"},
    {0, std::string_view("\xff\xd8\xff", 3), "jpg"},
    {0, "GIF8", "gif"},
    {0, std::string_view("\xed\xab\xee\xdb", 4), "rpm"},
    {0, "!<arch>\ndebian", "deb"},
    {257, "ustar", "tar"},
    {0, "", nullptr},
}};

// A truncation is recognised only from libarchive's wording, compared case-insensitively. Any
// other failure stays a plain error.
bool IsTruncation(std::string_view msg) {
  const std::string lower = strings::ToLower(msg);
  return lower.find("truncated") != std::string::npos ||
         lower.find("premature end") != std::string::npos ||
         lower.find("unexpected end") != std::string::npos;
}

// The error of the archive handle, the truncation sentinel kept as its cause.
Error ArchiveError(archive* a, std::string_view what) {
  // libarchive may have no message, hence the fallback text.
  const char* m = archive_error_string(a);
  std::string msg = std::string(what) + ": " + (m ? m : "unknown archive error");
  if (IsTruncation(msg)) return Wrap(ErrUnexpectedEOF(), msg);
  return Error::New(msg);
}

// A lexical check on two cleaned paths. For root "/t/out" the prefix is "/t/out/", so "/t/outside"
// counts as outside even though it starts with "/t/out". A root of "." admits every relative path
// that does not begin with "..".
bool Outside(const std::string& clean_path, const std::string& clean_root) {
  if (clean_path == clean_root) return false;
  if (clean_root == ".") {
    return clean_path == ".." || clean_path.rfind("../", 0) == 0 || clean_path[0] == '/';
  }
  std::string prefix = clean_root == "/" ? "/" : clean_root + "/";
  return clean_path.compare(0, prefix.size(), prefix) != 0;
}

// Go's filepath.Join of a cleaned directory and an entry name.
std::string JoinClean(const std::string& dir, std::string_view rel) {
  // An entry named "./" arrives here empty and maps to the target itself. For example, root "out"
  // with "a/../b" gives "out/b".
  if (rel.empty()) return dir;
  return CleanPath(dir + "/" + std::string(rel));
}

// Writes the current entry's data to path, creating its parent directories first. An existing file
// is truncated and replaced.
Error ExtractRegular(archive* a, archive_entry* entry, const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = file::MkdirAll(path.substr(0, slash), 0755); err) return err;
  }
  // Only the entry's permission bits are kept, so setuid-style bits are dropped; the process umask
  // still applies.
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC,
                  archive_entry_perm(entry) & 0777);
  if (fd < 0) return file::MakeSysError("open", path, errno);
  Error err;
  while (err.ok()) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    // Blocks arrive in order until ARCHIVE_EOF. A result of ARCHIVE_WARN is still treated as data.
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      err = ArchiveError(a, "read " + path);
      break;
    }
    // Sparse entries give offsets: each block goes where it belongs.
    if (::lseek(fd, offset, SEEK_SET) < 0) {
      err = file::MakeSysError("seek", path, errno);
      break;
    }
    const char* p = static_cast<const char*>(buf);
    while (size > 0) {
      ssize_t n = ::write(fd, p, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = file::MakeSysError("write", path, errno);
        break;
      }
      p += n;
      size -= static_cast<size_t>(n);
    }
  }
  // A sparse file may end in a hole.
  if (err.ok() && archive_entry_size_is_set(entry) &&
      ::ftruncate(fd, archive_entry_size(entry)) != 0) {
    err = file::MakeSysError("truncate", path, errno);
  }
  // A close failure is reported only when nothing failed before, so the first error is the one
  // returned.
  if (::close(fd) != 0 && err.ok()) err = file::MakeSysError("close", path, errno);
  return err;
}

}  // namespace

// Built once on first use, so every wrap refers to the same error value.
const Error& ErrUnexpectedEOF() {
  static const Error err = Error::New("unexpected EOF");
  return err;
}

Result<std::string> DetectFileType(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return file::MakeSysError("open", path, errno);
  // 512 bytes covers the deepest signature, the tar marker that starts at 257.
  char buf[512];
  size_t have = 0;
  // Short reads are repeated until 512 bytes or end of file, and EINTR is retried.
  while (have < sizeof buf) {
    ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return file::MakeSysError("read", path, e);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  std::string_view head(buf, have);
  for (const Magic& m : kMagics) {
    // A head shorter than offset plus signature length cannot match, so an empty file falls
    // through to "text".
    if (m.type == nullptr) break;
    if (head.size() >= m.offset + m.bytes.size() &&
        head.substr(m.offset, m.bytes.size()) == m.bytes) {
      return std::string(m.type);
    }
  }
  return std::string("text");
}

Error Untar(const std::string& archive_path, const std::string& target,
            const std::vector<std::string>& names) {
  logger::Debugf("Untar called: tarPath: %s ,targetDir: %s, filenames: %s", archive_path, target,
                 names);
  Result<std::string> type = DetectFileType(archive_path);
  if (!type.ok()) return Wrap(type.error(), "detect file type");
  logger::Debugf("detect file type: %s", *type);

  // The reader is freed on every return path.
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  if (!a) return Error::New("untar: cannot allocate an archive reader");
  // Only the tar format is enabled. For any detected type other than gz or bz2, the data is read
  // unfiltered.
  archive_read_support_format_tar(a.get());
  if (*type == "gz") {
    archive_read_support_filter_gzip(a.get());
  } else if (*type == "bz2") {
    archive_read_support_filter_bzip2(a.get());
  } else {
    archive_read_support_filter_none(a.get());
  }
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    int e = archive_errno(a.get());
    // A missing or unreadable archive keeps its system error; other open failures carry
    // libarchive's message.
    if (e == ENOENT || e == EACCES) return file::MakeSysError("open", archive_path, e);
    return ArchiveError(a.get(), "open " + archive_path);
  }

  // An empty target is the working directory.
  const std::string root = CleanPath(target.empty() ? "." : target);
  // Duplicates are dropped, so each requested name is removed exactly once when found.
  std::vector<std::string> wanted;
  for (const auto& n : names) {
    if (std::find(wanted.begin(), wanted.end(), n) == wanted.end()) wanted.push_back(n);
  }
  const bool selective = !names.empty();

  while (true) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A header read failure, including a truncated archive, stops the extraction and leaves what
    // was already written in place.
    if (r < ARCHIVE_WARN) return ArchiveError(a.get(), "read " + archive_path);

    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) return Errorf("untar: archive entry without a name in %s", archive_path);
    std::string name = raw;
    // Only one leading "./" is stripped; "././a" keeps the rest, which the join then cleans.
    if (name.rfind("./", 0) == 0 || name.rfind(".\\", 0) == 0) name.erase(0, 2);
    // Joined as a path join does, so a leading "/" lands under the target too; only a
    // name that climbs out with ".." is refused.
    std::string path = JoinClean(root, name);
    // This check runs before the link and type tests, so a climbing entry fails the call even when
    // it is a directory, a link, or not among the requested names.
    if (Outside(path, root)) {
      return Errorf("untar: archive entry %q would be extracted outside %s", name, root);
    }

    // Links are never created, whatever they point at: nothing later in the archive can
    // be written through one.
    mode_t kind = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr || kind == AE_IFLNK) continue;
    if (kind == AE_IFDIR) {
      // An existing directory is left as it is.
      if (!file::IsExist(path)) {
        if (Error err = file::CreateDir(path); err) return err;
      }
      continue;
    }
    if (kind != AE_IFREG) continue;  // devices, fifos

    if (selective) {
      // Once every requested file has been written, the next regular file ends the call
      // successfully without reading further. Later entries, including ones that would climb out,
      // are never examined.
      if (wanted.empty()) return {};
      auto it = std::find(wanted.begin(), wanted.end(), name);
      if (it == wanted.end()) continue;
      logger::Debugf("hit specified file: %s", name);
      wanted.erase(it);
    }
    if (Error err = ExtractRegular(a.get(), entry, path); err) {
      return err;
    }
  }
  // Any name still left here never matched a regular file entry.
  if (!wanted.empty()) {
    return Errorf("untar: %s not found in %s", wanted, archive_path);
  }
  return {};
}

Result<std::string> CalcFileSha256(const std::string& path) { return file::Digest(path, "SHA256"); }

}  // namespace halyx::util
