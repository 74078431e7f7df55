/*
 * Keeps a per-host record of what installs changed on that host: nodes and users created,
 * directories made or taken over, home files, cron allow entries, limits and cron lines, profile
 * edits, and how far removals have got. Mutators take a host and a value, pass directories through
 * CleanPath, and keep each list free of duplicates; lookups on an unknown host give false, empty
 * or nullopt. Intent lists hold changes about to be made, which Settled folds into the real lists
 * in a copy. AddNode gives a host it creates empty optional lists (cron allow, limits, cron,
 * profiles); a host created any other way lacks them, and adds to them are then ignored. The free
 * functions load and save the record for a cluster and search other clusters' records for a host.
 */
#include "internal/metadata/changes.h"

#include <algorithm>
#include <tuple>

#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"
#include "internal/metadata/metadata.h"
#include "internal/util/file/file.h"
#include "internal/util/net.h"
#include "internal/util/path.h"

namespace halyx::metadata {
namespace {

// Linear search; the lists stay short, and Add keeps them free of duplicates.
bool Has(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}
// Adds only values not yet present and keeps insertion order.
void Add(std::vector<std::string>& list, const std::string& v) {
  if (!Has(list, v)) list.push_back(v);
}
void Drop(std::vector<std::string>& list, const std::string& v) {
  // Erase-remove takes out every copy of v, not just the first.
  list.erase(std::remove(list.begin(), list.end(), v), list.end());
}
// Drops `v` from the list of `key`, and the key with its list once it is empty.
void DropFrom(std::map<std::string, std::vector<std::string>>& lists, const std::string& key,
              const std::string& v) {
  auto it = lists.find(key);
  if (it == lists.end()) return;
  Drop(it->second, v);
  if (it->second.empty()) lists.erase(it);
}

// The words of a finished removal ("data", "user", "data user" or "").
std::string RemovedWords(bool data, bool user_too) {
  // The words always come in this order, so AskedBy and RemovalDone can compare whole strings.
  if (data && user_too) return "data user";
  return data ? "data" : user_too ? "user" : "";
}

}  // namespace

// A node counts as touched when its user is in the host's Nodes list.
bool HostChanges::Touched(const std::string& host, const std::string& user) const {
  auto it = Hosts.find(host);
  return it != Hosts.end() && Has(it->second.Nodes, user);
}

bool HostChanges::CreatedUser(const std::string& host, const std::string& user) const {
  auto it = Hosts.find(host);
  return it != Hosts.end() && Has(it->second.Users, user);
}

bool HostChanges::CreatedUserNow(const std::string& host, const std::string& user,
                                 const std::string& uid) const {
  // True when the user was created here and either no current uid is given, no uid was recorded,
  // or the recorded uid matches; recorded "1001" against current "1002" gives false.
  if (!CreatedUser(host, user)) return false;
  // A user the host no longer has leaves nothing to mistake for another's.
  if (uid.empty()) return true;
  // at() cannot throw here, since CreatedUser has just found the host.
  const auto& uids = Hosts.at(host).Uids;
  auto it = uids.find(user);
  return it == uids.end() || it->second == uid;
}

std::string HostChanges::RecordedUid(const std::string& host, const std::string& user) const {
  auto it = Hosts.find(host);
  if (it == Hosts.end()) return "";
  auto u = it->second.Uids.find(user);
  return u == it->second.Uids.end() ? "" : u->second;
}

bool HostChanges::UidUnconfirmed(const std::string& host, const std::string& user) const {
  if (!CreatedUser(host, user)) return false;
  const auto& uids = Hosts.at(host).Uids;
  auto it = uids.find(user);
  // Unconfirmed means a uid entry exists but holds an empty string, unlike a user with no entry at
  // all.
  return it != uids.end() && it->second.empty();
}

bool HostChanges::HomeFound(const std::string& host, const std::string& user) const {
  auto it = Hosts.find(host);
  return it != Hosts.end() && Has(it->second.HomesFound, user);
}

bool HostChanges::GroupFound(const std::string& host, const std::string& user) const {
  auto it = Hosts.find(host);
  // SetGroupFound never stores an empty gid, so an entry written through it means a gid is known.
  return it != Hosts.end() && it->second.GroupsFound.count(user) > 0;
}
std::string HostChanges::GroupFoundGid(const std::string& host, const std::string& user) const {
  auto it = Hosts.find(host);
  if (it == Hosts.end()) return "";
  auto g = it->second.GroupsFound.find(user);
  return g == it->second.GroupsFound.end() ? "" : g->second;
}

bool HostChanges::Owns(const std::string& host, const std::string& dir) const {
  auto it = Hosts.find(host);
  // An empty dir matches nothing; otherwise the cleaned path must be one of the made directories
  // or lie beneath one.
  if (it == Hosts.end() || dir.empty()) return false;
  const std::string d = util::CleanPath(dir);
  for (const std::string& made : it->second.Dirs) {
    if (util::Within(d, made)) return true;
  }
  return false;
}

bool HostChanges::MadeByAnInstall(const std::string& host, const std::string& dir) const {
  if (Owns(host, dir)) return true;
  auto it = Hosts.find(host);
  // Directories of earlier installs match exactly, not by containment as Owns does.
  return it != Hosts.end() && !dir.empty() && Has(it->second.EarlierDirs, util::CleanPath(dir));
}

void HostChanges::AddEarlierDir(const std::string& host, const std::string& dir) {
  // Directories the record already owns are skipped, so EarlierDirs never repeats one covered by
  // Dirs.
  if (!dir.empty() && !Owns(host, dir)) Add(Hosts[host].EarlierDirs, util::CleanPath(dir));
}

std::vector<std::string> HostChanges::Inside(const std::string& host,
                                             const std::string& dir) const {
  std::vector<std::string> out;
  auto it = Hosts.find(host);
  if (it == Hosts.end() || dir.empty()) return out;
  const std::string d = util::CleanPath(dir);
  for (const std::string& made : it->second.Dirs) {
    // The argument order is swapped from Owns: this collects the made directories strictly beneath
    // dir, leaving dir itself out.
    if (made != d && util::Within(made, d)) out.push_back(made);
  }
  return out;
}

bool HostChanges::TookOver(const std::string& host, const std::string& dir) const {
  auto it = Hosts.find(host);
  return it != Hosts.end() && !dir.empty() && Has(it->second.Found, util::CleanPath(dir));
}

std::vector<std::string> HostChanges::TakenOverWithin(const std::string& host,
                                                      const std::string& dir) const {
  std::vector<std::string> out;
  auto it = Hosts.find(host);
  if (it == Hosts.end() || dir.empty()) return out;
  const std::string d = util::CleanPath(dir);
  for (const std::string& found : it->second.Found) {
    // Unlike Inside, this keeps dir itself when it was taken over.
    if (util::Within(found, d)) out.push_back(found);
  }
  return out;
}

std::vector<std::string> HostChanges::HomeFiles(const std::string& host,
                                                const std::string& user) const {
  auto it = Hosts.find(host);
  if (it == Hosts.end()) return {};
  auto f = it->second.HomeFiles.find(user);
  return f == it->second.HomeFiles.end() ? std::vector<std::string>() : f->second;
}

bool HostChanges::CronAllowAdded(const std::string& host, const std::string& user) const {
  auto it = Hosts.find(host);
  // With no host entry or no cron allow list, the answer is true; only a recorded list can answer
  // false.
  if (it == Hosts.end() || !it->second.CronAllowAdded) return true;
  return Has(*it->second.CronAllowAdded, user);
}

void HostChanges::AddNode(const std::string& host, const std::string& user) {
  // try_emplace leaves an existing host untouched, so the empty optional lists are set up only for
  // a host this call creates.
  auto [it, made] = Hosts.try_emplace(host);
  if (made) {
    it->second.CronAllowAdded.emplace();
    it->second.LimitsAdded.emplace();
    it->second.CronAdded.emplace();
    it->second.Profiles.emplace();
  }
  Add(it->second.Nodes, user);
}
void HostChanges::AddUser(const std::string& host, const std::string& user) {
  Add(Hosts[host].Users, user);
}
// Forgets what is known about the user's account but leaves the user in Nodes.
void HostChanges::DropUser(const std::string& host, const std::string& user) {
  if (auto it = Hosts.find(host); it != Hosts.end()) {
    Drop(it->second.Users, user);
    it->second.Uids.erase(user);
    Drop(it->second.HomesFound, user);
    it->second.GroupsFound.erase(user);
  }
}
void HostChanges::SetUid(const std::string& host, const std::string& user, const std::string& uid) {
  Hosts[host].Uids[user] = uid;
}
void HostChanges::AddHomeFound(const std::string& host, const std::string& user) {
  Add(Hosts[host].HomesFound, user);
}
void HostChanges::SetGroupFound(const std::string& host, const std::string& user,
                                const std::string& gid) {
  // An empty gid clears the entry, so GroupsFound never gains an empty value through this method.
  if (gid.empty()) {
    if (auto it = Hosts.find(host); it != Hosts.end()) it->second.GroupsFound.erase(user);
  } else {
    Hosts[host].GroupsFound[user] = gid;
  }
}
void HostChanges::AddDir(const std::string& host, const std::string& dir) {
  if (!dir.empty()) Add(Hosts[host].Dirs, util::CleanPath(dir));
}
void HostChanges::DropDir(const std::string& host, const std::string& dir) {
  if (auto it = Hosts.find(host); it != Hosts.end()) Drop(it->second.Dirs, util::CleanPath(dir));
}
void HostChanges::AddFound(const std::string& host, const std::string& dir,
                           const std::string& before) {
  if (dir.empty()) return;
  // Taking a directory over again cancels an earlier give-back, and the previous owner and mode
  // are kept only in the form IsOwnerAndMode accepts, such as "0:0 755".
  HostChange& c = Hosts[host];
  Add(c.Found, util::CleanPath(dir));
  Drop(c.GivenBack, util::CleanPath(dir));
  if (IsOwnerAndMode(before)) c.FoundBefore[util::CleanPath(dir)] = before;
}
void HostChanges::DropFound(const std::string& host, const std::string& dir) {
  if (auto it = Hosts.find(host); it != Hosts.end()) {
    Drop(it->second.Found, util::CleanPath(dir));
    it->second.FoundBefore.erase(util::CleanPath(dir));
  }
}
void HostChanges::MarkGivenBack(const std::string& host, const std::string& dir) {
  if (!dir.empty()) Add(Hosts[host].GivenBack, util::CleanPath(dir));
}
bool HostChanges::GivenBack(const std::string& host, const std::string& dir) const {
  auto it = Hosts.find(host);
  return it != Hosts.end() && !dir.empty() && Has(it->second.GivenBack, util::CleanPath(dir));
}
void HostChanges::AddHomeFile(const std::string& host, const std::string& user,
                              const std::string& file) {
  if (!file.empty()) Add(Hosts[host].HomeFiles[user], file);
}
void HostChanges::DropHomeFile(const std::string& host, const std::string& user,
                               const std::string& file) {
  if (auto it = Hosts.find(host); it != Hosts.end()) DropFrom(it->second.HomeFiles, user, file);
}
void HostChanges::IntendHomeFile(const std::string& host, const std::string& user,
                                 const std::string& file) {
  if (!file.empty()) Add(Hosts[host].HomeFilesIntended[user], file);
}
void HostChanges::DropHomeFileIntent(const std::string& host, const std::string& user,
                                     const std::string& file) {
  if (auto it = Hosts.find(host); it != Hosts.end()) {
    DropFrom(it->second.HomeFilesIntended, user, file);
  }
}
std::optional<std::vector<std::string>> HostChanges::LimitsAddedOf(const std::string& host,
                                                                   const std::string& user) const {
  auto it = Hosts.find(host);
  // nullopt means no limits list is kept for the host; an empty vector means a list exists but
  // holds no line for the user.
  if (it == Hosts.end() || !it->second.LimitsAdded) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& l : *it->second.LimitsAdded) {
    // Lines are keyed by the user name followed by a tab, so user "ab" does not match lines of
    // user "abc".
    if (l.starts_with(user + "\t")) out.push_back(l);
  }
  return out;
}
std::optional<std::vector<std::string>> HostChanges::CronAddedOf(const std::string& host,
                                                                 const std::string& user) const {
  auto it = Hosts.find(host);
  if (it == Hosts.end() || !it->second.CronAdded) return std::nullopt;
  auto u = it->second.CronAdded->find(user);
  // A host with a cron list but no lines for the user gives an empty vector, not nullopt.
  return u == it->second.CronAdded->end() ? std::vector<std::string>() : u->second;
}
void HostChanges::AddCronLine(const std::string& host, const std::string& user,
                              const std::string& line) {
  auto it = Hosts.find(host);
  // Ignored when the host has no cron list, so only hosts set up through AddNode collect cron
  // lines.
  if (it != Hosts.end() && it->second.CronAdded) Add((*it->second.CronAdded)[user], line);
}
void HostChanges::DropCronLine(const std::string& host, const std::string& user,
                               const std::string& line) {
  auto it = Hosts.find(host);
  if (it == Hosts.end() || !it->second.CronAdded) return;
  auto u = it->second.CronAdded->find(user);
  if (u == it->second.CronAdded->end()) return;
  Drop(u->second, line);
  // The user's entry is removed once its last line is gone.
  if (u->second.empty()) it->second.CronAdded->erase(u);
}
std::optional<ProfileAdded> HostChanges::ProfileAddedOf(const std::string& host,
                                                        const std::string& user) const {
  auto it = Hosts.find(host);
  if (it == Hosts.end() || !it->second.Profiles) return std::nullopt;
  auto p = it->second.Profiles->find(user);
  return p == it->second.Profiles->end() ? ProfileAdded() : p->second;
}

// Merges added into the stored profile record and returns only the parts that were new; with
// stored Blocks {A} and added {A, B}, the stored list becomes {A, B} and the result holds just
// {B}.
ProfileAdded HostChanges::AddProfile(const std::string& host, const std::string& user,
                                     const ProfileAdded& added) {
  ProfileAdded fresh;
  auto it = Hosts.find(host);
  if (it == Hosts.end() || !it->second.Profiles) return fresh;
  ProfileAdded& p = (*it->second.Profiles)[user];
  // EnvMade is reported as new only when it was not already recorded.
  fresh.EnvMade = added.EnvMade && !p.EnvMade;
  p.EnvMade = p.EnvMade || added.EnvMade;
  for (const auto& b : added.Blocks) {
    if (std::find(p.Blocks.begin(), p.Blocks.end(), b) != p.Blocks.end()) continue;
    p.Blocks.push_back(b);
    fresh.Blocks.push_back(b);
  }
  // Sourced and Newline are merged in the same way, through pointers to the added, stored and
  // result lists.
  for (const auto& [from, to, out] : {std::tuple{&added.Sourced, &p.Sourced, &fresh.Sourced},
                                      std::tuple{&added.Newline, &p.Newline, &fresh.Newline}}) {
    for (const auto& f : *from) {
      if (!Has(*to, f)) {
        to->push_back(f);
        out->push_back(f);
      }
    }
  }
  // A record that is still all-empty after the merge is erased, so empty entries never stay in the
  // map.
  if (p == ProfileAdded()) it->second.Profiles->erase(user);
  return fresh;
}

void HostChanges::DropProfile(const std::string& host, const std::string& user,
                              const ProfileAdded& added) {
  auto it = Hosts.find(host);
  if (it == Hosts.end() || !it->second.Profiles) return;
  auto p = it->second.Profiles->find(user);
  if (p == it->second.Profiles->end()) return;
  // Only the listed parts are removed; EnvMade is cleared only when added has it set.
  if (added.EnvMade) p->second.EnvMade = false;
  for (const auto& b : added.Blocks) std::erase(p->second.Blocks, b);
  for (const auto& f : added.Sourced) Drop(p->second.Sourced, f);
  for (const auto& f : added.Newline) Drop(p->second.Newline, f);
  if (p->second == ProfileAdded()) it->second.Profiles->erase(p);
}

void HostChanges::AddLimitsLine(const std::string& host, const std::string& line) {
  auto it = Hosts.find(host);
  if (it != Hosts.end() && it->second.LimitsAdded) Add(*it->second.LimitsAdded, line);
}
void HostChanges::DropLimitsLine(const std::string& host, const std::string& line) {
  auto it = Hosts.find(host);
  if (it != Hosts.end() && it->second.LimitsAdded) Drop(*it->second.LimitsAdded, line);
}
void HostChanges::AddCronAllow(const std::string& host, const std::string& user) {
  auto it = Hosts.find(host);
  if (it != Hosts.end() && it->second.CronAllowAdded) Add(*it->second.CronAllowAdded, user);
}
void HostChanges::DropCronAllow(const std::string& host, const std::string& user) {
  auto it = Hosts.find(host);
  if (it != Hosts.end() && it->second.CronAllowAdded) Drop(*it->second.CronAllowAdded, user);
}
void HostChanges::IntendDir(const std::string& host, const std::string& dir) {
  if (!dir.empty()) Add(Hosts[host].DirsIntended, util::CleanPath(dir));
}
void HostChanges::DropDirIntent(const std::string& host, const std::string& dir) {
  if (auto it = Hosts.find(host); it != Hosts.end()) {
    Drop(it->second.DirsIntended, util::CleanPath(dir));
  }
}
void HostChanges::IntendCronAllow(const std::string& host, const std::string& user) {
  if (!user.empty()) Add(Hosts[host].CronAllowIntended, user);
}
void HostChanges::DropCronAllowIntent(const std::string& host, const std::string& user) {
  if (auto it = Hosts.find(host); it != Hosts.end()) Drop(it->second.CronAllowIntended, user);
}
void HostChanges::IntendFound(const std::string& host, const std::string& dir,
                              const std::string& before) {
  if (!dir.empty() && IsOwnerAndMode(before))
    Hosts[host].FoundIntended[util::CleanPath(dir)] = before;
}
void HostChanges::DropFoundIntent(const std::string& host, const std::string& dir) {
  if (auto it = Hosts.find(host); it != Hosts.end()) {
    it->second.FoundIntended.erase(util::CleanPath(dir));
  }
}
// Works on a copy: intended directories, cron allow users, taken-over directories and home files
// join the real lists, and every intent list is emptied.
HostChanges HostChanges::Settled() const {
  HostChanges out = *this;
  for (auto& [host, c] : out.Hosts) {
    for (const auto& d : c.DirsIntended) Add(c.Dirs, d);
    // Intended cron allow users are dropped when the host has no cron allow list.
    if (c.CronAllowAdded) {
      for (const auto& u : c.CronAllowIntended) Add(*c.CronAllowAdded, u);
    }
    for (const auto& [d, before] : c.FoundIntended) {
      // A directory already recorded as taken over keeps its earlier owner and mode; the intended
      // value is used only for new ones.
      if (!Has(c.Found, d)) {
        c.Found.push_back(d);
        c.FoundBefore[d] = before;
      }
    }
    c.DirsIntended.clear();
    c.CronAllowIntended.clear();
    c.FoundIntended.clear();
    for (const auto& [user, files] : c.HomeFilesIntended) {
      for (const auto& f : files) Add(c.HomeFiles[user], f);
    }
    c.HomeFilesIntended.clear();
  }
  return out;
}
std::string HostChanges::FoundBefore(const std::string& host, const std::string& dir) const {
  auto it = Hosts.find(host);
  if (it == Hosts.end()) return "";
  auto b = it->second.FoundBefore.find(util::CleanPath(dir));
  return b == it->second.FoundBefore.end() ? "" : b->second;
}

void HostChanges::MarkRemoved(const std::string& host, const std::string& user, bool data,
                              bool user_too) {
  // A finished removal also ends its in-progress mark.
  Hosts[host].Removed[user] = RemovedWords(data, user_too);
  Hosts[host].Removing.erase(user);
}

namespace {
std::pair<bool, bool> AskedBy(const std::string& words) {
  return {words == "data" || words == "data user", words == "user" || words == "data user"};
}
}  // namespace

void HostChanges::MarkRemoving(const std::string& host, const std::string& user, bool data,
                               bool user_too) {
  // Asks add up: an earlier "data" followed by a user-only request is stored as "data user".
  const auto [was_data, was_user] = RemovingAsked(host, user);
  Hosts[host].Removing[user] = RemovedWords(data || was_data, user_too || was_user);
}

std::pair<bool, bool> HostChanges::RemovingAsked(const std::string& host,
                                                 const std::string& user) const {
  auto it = Hosts.find(host);
  if (it == Hosts.end()) return {false, false};
  auto r = it->second.Removing.find(user);
  return r == it->second.Removing.end() ? std::pair{false, false} : AskedBy(r->second);
}

bool HostChanges::RemovalDone(const std::string& host, const std::string& user, bool data,
                              bool user_too) const {
  auto it = Hosts.find(host);
  if (it == Hosts.end()) return false;
  auto r = it->second.Removed.find(user);
  if (r == it->second.Removed.end()) return false;
  const bool had_data = r->second == "data" || r->second == "data user";
  const bool had_user = r->second == "user" || r->second == "data user";
  // Each part asked for must have been done: a record of "data" with both data and user_too asked
  // gives false.
  return (had_data || !data) && (had_user || !user_too);
}

void HostChanges::ClearRemoved(const std::string& host, const std::string& user) {
  if (auto it = Hosts.find(host); it != Hosts.end()) {
    it->second.Removed.erase(user);
    it->second.Removing.erase(user);
    // Set up again, its taken-over directories are the install's again.
    it->second.GivenBack.clear();
  }
}

// Accepts "uid:gid mode" with decimal ids and an octal mode of at most four digits: "0:0 755"
// passes, while "root:0 755", "0:0 0o755" and "0:0 12345" fail.
bool IsOwnerAndMode(std::string_view text) {
  auto digits = [](std::string_view s, const char* set) {
    return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
  };
  // Uses the first colon and the first blank; a second blank falls into the mode part, and the
  // octal check then rejects it.
  const size_t colon = text.find(':'), blank = text.find(' ');
  return colon != std::string_view::npos && blank != std::string_view::npos && colon < blank &&
         digits(text.substr(0, colon), "0123456789") &&
         digits(text.substr(colon + 1, blank - colon - 1), "0123456789") &&
         digits(text.substr(blank + 1), "01234567") && text.size() - blank - 1 <= 4;
}

bool IsHomeFile(std::string_view name) {
  // Exact match against the kHomeFiles names.
  for (std::string_view f : kHomeFiles) {
    if (name == f) return true;
  }
  return false;
}

// Tries the exact key first, then any key that util::SameIP treats as the same address; the
// pointer points into record and lasts only as long as the record is left unchanged.
const HostChange* FindHost(const HostChanges& record, const std::string& host) {
  if (auto it = record.Hosts.find(host); it != record.Hosts.end()) return &it->second;
  for (const auto& [h, c] : record.Hosts) {
    if (util::SameIP(h, host)) return &c;
  }
  return nullptr;
}

Result<std::vector<OtherRecord>> OtherRecords(std::string_view cluster, const std::string& host) {
  auto names = List();
  if (!names.ok()) return Wrap(names.error(), "list the stored clusters");
  std::vector<OtherRecord> out;
  for (const std::string& name : *names) {
    // The cluster being worked on is skipped, so only other records are searched.
    if (name == cluster) continue;
    OtherRecord o{name, std::nullopt, {}};
    auto rec = GetHostChanges(name);
    if (!rec.ok()) {
      // One record that cannot be read is kept as Err on its entry instead of failing the whole
      // search; a cluster with no record, or without this host, leaves Host empty.
      o.Err = rec.error();
    } else if (rec->has_value()) {
      if (const HostChange* c = FindHost(**rec, host)) o.Host = *c;
    }
    out.push_back(std::move(o));
  }
  return out;
}

Result<std::optional<HostChanges>> GetHostChanges(std::string_view cluster) {
  auto path = ClusterPath(cluster, kHostChangesFile);
  if (!path.ok()) return path.error();
  auto text = file::ReadContent(*path);
  if (!text.ok()) {
    // A missing file means no record yet and gives an empty optional, not an error.
    if (file::IsNotExist(text.error())) return std::optional<HostChanges>();
    return text.error();
  }
  auto record = HostChangesFromYAML(*text);
  // A parse error is wrapped with the file's path.
  if (!record.ok()) return Wrap(record.error(), Sprintf("read %s", *path));
  return std::optional<HostChanges>(std::move(*record));
}

Error SaveHostChanges(std::string_view cluster, const HostChanges& record) {
  auto dir = ClusterPath(cluster);
  if (!dir.ok()) return dir.error();
  // The cluster directory is created 0700 before the record is written.
  if (Error err = file::MkdirAll(*dir, 0700)) return errx::ErrCreateDir.WithArgs(*dir, err);
  // The record is written atomically with mode 0600.
  return file::WriteFileAtomic(*ClusterPath(cluster, kHostChangesFile), ToYAML(record), 0600);
}

}  // namespace halyx::metadata
