#include "embeds/embeds.h"

#include <algorithm>
#include <map>
#include <set>

#include "embeds/internal_table.h"

namespace halyx::embeds {
namespace {

constexpr std::string_view kCertScriptPath = "script/cert.sh";

// The sentinel that every refusal wraps, so callers can tell "absent" from other failures.
const Error& NotExist() {
  static const Error err = Error::New("file does not exist");
  return err;
}

Error NotExistError(std::string_view op, std::string_view path) {
  return errx::WrapRaw(NotExist(),
                       std::string(op) + " " + std::string(path) + ": file does not exist");
}

struct Index {
  std::map<std::string_view, std::string_view> files;  // path -> bytes
  std::set<std::string_view> dirs;                     // every directory of every tree
  std::string_view cert_script;
};

const Index& GetIndex() {
  static const Index index = [] {
    Index idx;
    for (std::size_t i = 0; i < internal::kRawFileCount; ++i) {
      const internal::RawFile& raw = internal::kRawFiles[i];
      std::string_view path(raw.path);
      std::string_view bytes(raw.begin, static_cast<std::size_t>(raw.end - raw.begin));
      if (path == kCertScriptPath) {
        idx.cert_script = bytes;
        continue;
      }
      idx.files.emplace(path, bytes);
      for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
           slash = path.find('/', slash + 1)) {
        idx.dirs.insert(path.substr(0, slash));
      }
    }
    return idx;
  }();
  return index;
}

// A clean relative path: no leading or trailing "/", no empty, "." or ".." element.
bool CleanPath(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view elem = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool InTree(std::string_view tree, std::string_view path) {
  return path == tree || (path.size() > tree.size() && path.substr(0, tree.size()) == tree &&
                          path[tree.size()] == '/');
}

Result<std::string_view> ReadIn(std::string_view tree, std::string_view path) {
  if (CleanPath(path) && InTree(tree, path)) {
    const Index& idx = GetIndex();
    auto it = idx.files.find(path);
    if (it != idx.files.end()) return it->second;
  }
  return NotExistError("open", path);
}

Result<std::vector<DirEntry>> ListIn(std::string_view tree, std::string_view dir) {
  const Index& idx = GetIndex();
  if (!CleanPath(dir) || !InTree(tree, dir) || idx.dirs.count(dir) == 0) {
    return NotExistError("open", dir);
  }
  std::string prefix = std::string(dir) + "/";
  std::vector<DirEntry> entries;
  // Files are kept in byte order, so the children of one directory come out sorted and
  // the files below one subdirectory sit next to each other.
  for (auto it = idx.files.lower_bound(prefix);
       it != idx.files.end() && it->first.substr(0, prefix.size()) == prefix; ++it) {
    std::string_view rest = it->first.substr(prefix.size());
    std::size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    if (!entries.empty() && entries.back().name == name) continue;
    entries.push_back(DirEntry{std::string(name), slash != std::string_view::npos});
  }
  // A subdirectory "a" sorts after a file "a-b" by its full paths ('/' > '-'), but the
  // listing orders names alone.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace

Result<std::string_view> ReadProfiles(std::string_view path) { return ReadIn("profile", path); }

Result<std::vector<DirEntry>> ListProfiles(std::string_view dir) { return ListIn("profile", dir); }

Result<std::string_view> ReadStatic(std::string_view path) { return ReadIn("static", path); }

std::vector<DirEntry> PsshFiles() {
  auto entries = ListIn("pssh", "pssh");
  return entries.ok() ? std::move(entries).value() : std::vector<DirEntry>{};
}

Result<std::string_view> ReadPsshFile(std::string_view name) {
  return ReadIn("pssh", "pssh/" + std::string(name));
}

std::string_view CertScript() { return GetIndex().cert_script; }

bool IsNotExist(const Error& err) { return errx::Is(err, NotExist()); }

}  // namespace halyx::embeds
