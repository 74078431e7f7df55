#pragma once
// Start-up filling of the platform registries from the compiled-in profiles and from the
// user's OS profiles under the metadata home.
//
// `LoadRegistry` builds a fresh registry in this order: database package list, default
// requirements, OS profiles (compiled-in, then the user's), high-availability add-on
// list, node-exporter list, database-exporter list. A compiled-in list that cannot be
// read or decoded ends it with the error wrapped as "load vorelin repo", "load requires",
// "load platform", "load tavrix repo", "load node exporter repo" or "load db exporter
// repo". A bad compiled-in OS profile is skipped with a warning; a bad or unreadable
// entry of the user's directory ends the reading of that directory with one warning and
// loading goes on. A duplicated seq_id ("seqID '%d' duplicated"), an unknown
// architecture (coded error 4015) or an empty required field rejects that profile.
//
// `LoadPlatformFrom` runs it on the compiled-in data and a user directory and installs
// the result as the process-wide registry (`LoadPlatform` of initialize.h passes the
// metadata home's "profile/os").
//
// Thread safety: start-up only, in one thread, before the registries are read.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "embeds/embeds.h"
#include "internal/errx/error.h"
#include "internal/platform/platform.h"

namespace halyx::initialize {

struct PlatformSource {
  // The compiled-in profile tree.
  std::function<Result<std::string_view>(std::string_view path)> read = embeds::ReadProfiles;
  std::function<Result<std::vector<embeds::DirEntry>>(std::string_view dir)> list =
      embeds::ListProfiles;
  // The user's OS profile directory; empty or absent means none.
  std::string user_dir;
  // Where warnings go; empty means the process logger.
  std::function<void(const std::string&)> warn;
};

Result<platform::Registry> LoadRegistry(const PlatformSource& source);

// Parses one OS profile (YAML), recording its seq_id in `seen` (kept even when a later
// check rejects the profile), normalising its architecture, validating it and filling
// empty lists from `defaults`.
Result<platform::OSProfile> ParseOS(std::string_view content, std::vector<int64_t>& seen,
                                    const platform::Requires& defaults);

// Fills the process-wide registry from the compiled-in data and `user_os_dir`; on failure
// the process-wide registry is left as it was.
Error LoadPlatformFrom(const std::string& user_os_dir);

}  // namespace halyx::initialize
