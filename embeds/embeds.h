#pragma once
// Read-only access to the data compiled into the program: three trees of files, "profile"
// (OS profiles, default requirements, package-repository lists, database parameter
// profiles), "pssh" (the parallel remote-command tool shipped to database hosts) and
// "static" (kernel and network-card rule files, templates), plus the certificate script.
//
// Paths are relative, "/"-separated and start with the tree's top directory
// ("profile/os/requires.yaml"). A path with a leading or trailing "/", an empty element,
// "." or "..", a directory, a file of another tree or a name the tree does not hold fails
// with an error that names the path and for which `IsNotExist` is true. Listings come in
// ascending byte order of the entry names (capital letters first).
//
// Returned bytes are views of constant data that lives as long as the process.
//
// Thread safety: the trees never change; every function may run from any thread at once.

#include <string>
#include <string_view>
#include <vector>

#include "internal/errx/error.h"

namespace halyx::embeds {

struct DirEntry {
  std::string name;  // the entry's own name, no directory part
  bool is_dir = false;
};

// The bytes of a file of the profile tree.
Result<std::string_view> ReadProfiles(std::string_view path);
// The entries of a directory of the profile tree ("profile", "profile/os").
Result<std::vector<DirEntry>> ListProfiles(std::string_view dir);
// The bytes of a file of the static tree ("static/sysctl.yaml").
Result<std::string_view> ReadStatic(std::string_view path);
// The entries of "pssh", in name order.
std::vector<DirEntry> PsshFiles();
// The bytes of "pssh/" followed by `name`.
Result<std::string_view> ReadPsshFile(std::string_view name);

// The bash template of the certificate script, a Go format text with the placeholders
// %[1]s to %[5]s: bin directory, database password, om directory, grpc directory and the
// extra subject-alternative-name lines ("DNS.2 = h1\nDNS.3 = h2"). Fill each with its
// value quoted as one shell word (single quotes, ' written as '\''), so that every
// character, blanks and line breaks included, stays part of the value.
std::string_view CertScript();

// True when `err` (or a cause) is the not-exist error of these readers.
bool IsNotExist(const Error& err);

}  // namespace halyx::embeds
