#include "internal/util/validate.h"

#include <re2/re2.h>

#include "internal/errx/errx.h"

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

}  // namespace halyx::util
