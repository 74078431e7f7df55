/*
 * Pure string arithmetic over paths separated by '/'. CleanPath normalises a path one segment at a
 * time, and Within is a prefix test that respects segment boundaries.
 */
#include "internal/util/path.h"

#include <vector>

#include "internal/util/strings/strings.h"

namespace halyx::util {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  for (std::string& seg : strings::Split(path, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes the last real segment. With none left it is kept in a relative path and
      // dropped at the root, so "/t/../../x" gives "/x" while "../x" stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(std::move(seg));
      }
      continue;
    }
    parts.push_back(std::move(seg));
  }
  std::string out = (rooted ? "/" : "") + strings::Join(parts, "/");
  // When every segment cancels in a relative path, as in "a/..", the join gives "" and the result
  // is ".".
  return out.empty() ? "." : out;
}

bool Within(std::string_view path, std::string_view dir) {
  if (dir == "/") return true;
  // The boundary check stops "/opt/dbx" from matching "/opt/db". `dir` is expected cleaned with no
  // trailing slash, because "/opt/db/" would not match "/opt/db/a".
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

}  // namespace halyx::util
