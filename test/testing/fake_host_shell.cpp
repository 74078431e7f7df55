#include "test/testing/fake_host_shell.h"

#include <algorithm>
#include <string_view>

namespace halyx::testing::fakehost {

std::string Parent(const std::string& p) {
  const size_t slash = p.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

bool Inside(const std::string& p, const std::string& dir) {
  return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 &&
         (dir == "/" || p[dir.size()] == '/');
}

std::vector<std::vector<std::string>> All(const std::string& text, const RE2& re) {
  std::vector<std::vector<std::string>> out;
  const int n = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(n + 1);
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(text, pos, text.size(), RE2::UNANCHORED, groups.data(), n + 1)) {
    std::vector<std::string> g;
    for (int i = 1; i <= n; i++) g.emplace_back(groups[i].data(), groups[i].size());
    out.push_back(std::move(g));
    pos =
        static_cast<size_t>(groups[0].data() - text.data()) + std::max<size_t>(groups[0].size(), 1);
  }
  return out;
}

bool Word(const std::string& t, size_t& pos, std::string& out) {
  out.clear();
  if (pos >= t.size() || std::string_view(";&|)\n").find(t[pos]) != std::string_view::npos) {
    return false;
  }
  while (pos < t.size() && t[pos] != ' ' &&
         std::string_view(";&|)\n").find(t[pos]) == std::string_view::npos) {
    if (t[pos] == '\'') {
      const size_t end = t.find('\'', pos + 1);
      if (end == std::string::npos) return false;
      out += t.substr(pos + 1, end - pos - 1);
      pos = end + 1;
    } else if (t[pos] == '\\' && pos + 1 < t.size()) {
      out.push_back(t[pos + 1]);  // as in '\'' within a quoted word
      pos += 2;
    } else {
      out.push_back(t[pos++]);
    }
  }
  while (pos < t.size() && t[pos] == ' ') pos++;
  return true;
}

std::string AfterFuncs(const std::string& text) {
  static const std::string kEnd = "; t= ); ";
  if (!text.starts_with("halyx_lines() { ")) return "";
  const size_t at = text.find(kEnd);
  return at == std::string::npos ? "" : text.substr(at + kEnd.size());
}

}  // namespace halyx::testing::fakehost
