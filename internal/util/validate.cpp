#include "internal/util/validate.h"

#include <re2/re2.h>

#include <vector>

#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"
#include "internal/util/path.h"

namespace halyx::util {

namespace {

constexpr std::string_view kIllegalPathChars = " |;&$<>`\\'\"{}()[]~*?!\n";

const RE2& NamePattern() {
  static const RE2 re(R"(^[a-zA-Z0-9\-_.]+$)");
  return re;
}

}  // namespace

Error ValidatePath(std::string_view path) {
  if (path.find_first_of(kIllegalPathChars) != std::string_view::npos) {
    return errx::ErrIllegalPathChars.WithArgs(path);
  }
  return {};
}

Error ValidateName(std::string_view name) {
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), NamePattern())) {
    return errx::ErrInvalidName.WithArgs(name);
  }
  return {};
}

namespace {

bool In(std::string_view e, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (e == n) return true;
  }
  return false;
}

// The system's library directories: a top, /usr or /usr/local element of these names.
bool LibDir(std::string_view e) { return In(e, {"lib", "lib32", "lib64", "libx32", "libexec"}); }

// Whether the cleaned path with these elements is the operating system's own, or a parent
// of such a directory. Trees the system owns as a whole are refused at any depth; in the
// ones where operators also keep their own data (/usr/local, /var/lib, /home) only the
// system's own subtrees are.
bool SystemDir(const std::vector<std::string_view>& e) {
  const size_t n = e.size();
  if (n == 0) return true;  // the root
  for (std::string_view x : e) {
    if (x == ".ssh") return true;  // a user's keys, wherever the home is
  }
  const std::string_view top = e[0];
  if (In(top, {"bin", "sbin", "boot", "dev", "etc", "proc", "run", "sys", "root"}) || LibDir(top)) {
    return true;
  }
  if (In(top, {"opt", "srv", "mnt", "media", "tmp"})) return n == 1;
  if (top == "usr") {
    if (n <= 2) return true;
    if (e[1] == "local") {
      return LibDir(e[2]) ||
             In(e[2], {"bin", "sbin", "include", "share", "etc", "man", "src", "games"});
    }
    return LibDir(e[1]) || In(e[1], {"bin", "sbin", "include", "share", "src", "games"});
  }
  if (top == "var") {
    if (n <= 2) return true;
    if (In(e[1], {"spool", "cache", "mail", "backups", "run", "lock"})) return true;
    return e[1] == "lib" &&
           In(e[2], {"dpkg",      "apt",          "aptitude",     "rpm",  "yum",       "dnf",
                     "systemd",   "ucf",          "pam",          "sudo", "polkit-1",  "dbus",
                     "cron",      "snapd",        "alternatives", "misc", "logrotate", "PackageKit",
                     "os-prober", "shells.state", "ntp",          "dhcp"});
  }
  if (top == "home") return n <= 2 || e[2].starts_with(".");  // a home, or its dot files
  return false;
}

}  // namespace

Error RefuseSystemDir(std::string_view path) {
  if (path.empty()) return {};
  if (path.front() != '/') return Errorf("%q is not an absolute path", path);
  const std::string clean = CleanPath(path);
  std::vector<std::string_view> elems;
  for (size_t start = 1; start < clean.size();) {
    size_t end = clean.find('/', start);
    if (end == std::string::npos) end = clean.size();
    elems.push_back(std::string_view(clean).substr(start, end - start));
    start = end + 1;
  }
  if (SystemDir(elems)) return Errorf("%q is a system directory or holds one", path);
  return {};
}

}  // namespace halyx::util
