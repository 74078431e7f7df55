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
  bool system = elems.empty();
  if (elems.size() == 1) {
    static const std::vector<std::string_view> kTop = {
        "bin",  "boot", "dev",  "etc", "home", "media", "mnt", "opt", "proc",
        "root", "run",  "sbin", "srv", "sys",  "tmp",   "usr", "var"};
    for (std::string_view top : kTop) system = system || elems[0] == top;
    system = system || elems[0].starts_with("lib");
  } else if (!elems.empty()) {
    system = elems[0] == "etc" ||
             (elems.size() == 2 && (elems[0] == "usr" || elems[0] == "var" || elems[0] == "home"));
  }
  if (system) return Errorf("%q is a system directory or holds one", path);
  return {};
}

}  // namespace halyx::util
