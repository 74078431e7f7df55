#pragma once
// What an install changed on the hosts of a cluster, kept beside its configuration
// (data/<cluster>/"host_changes.yml"), so that its uninstall removes only what the install
// made: the OS users it created, the directories it made, and the directories it found empty
// and took over (those stay: only what the cluster put in them goes). A created user is the
// install's only while the host gives it the uid recorded when the install made it, and its
// home directory only when the home was not there before it.
//
// A cluster stored before the record existed has none (`GetHostChanges` answers no record)
// and is uninstalled as before. A record with no logic node is a cluster whose install
// changed no host.
//
// Paths are compared in clean form (util::CleanPath), so "/opt/./db" and "/opt/db/" name
// one directory.
//
// Thread safety: the functions may be called from any thread; one writer per cluster (its
// install) is assumed, as for the configuration.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errx/error.h"

namespace halyx::metadata {

inline constexpr std::string_view kHostChangesFile = "host_changes.yml";

struct HostChange {
  std::vector<std::string> Nodes;  // OS users whose set-up ran on the host ("nodes")
  std::vector<std::string> Users;  // OS users the install created ("users")
  std::vector<std::string> Dirs;   // directories it made, clean ("dirs")
  // The uid of each created user as read back after its creation ("uids"); "" while that
  // read has not happened (the user is recorded before useradd runs). A created user
  // without an entry was recorded before uids were kept.
  std::map<std::string, std::string> Uids;
  // Created users whose home directory was on the host before them ("homes_found").
  std::vector<std::string> HomesFound;
  std::vector<std::string> Found;  // directories it found empty and took over, clean ("found")
  // The owner and mode ("uid:gid mode") each taken-over directory had before ("found_before"),
  // given back when the uninstall empties it. A directory without an entry keeps its owner.
  std::map<std::string, std::string> FoundBefore;

  bool operator==(const HostChange&) const = default;
};

struct HostChanges {
  std::map<std::string, HostChange> Hosts;  // by host as configured

  // Whether the set-up of `user` ran on `host`.
  bool Touched(const std::string& host, const std::string& user) const;
  // Whether the install created `user` on `host`.
  bool CreatedUser(const std::string& host, const std::string& user) const;
  // Whether the `user` that `host` now has, with the uid `uid` ("" when the host has no such
  // user), is the one the install created: recorded as created and, where a uid is recorded,
  // with that uid; a creation whose uid was never read trusts no user the host has. A
  // record from before uids were kept trusts the name, as it always did.
  bool CreatedUserNow(const std::string& host, const std::string& user,
                      const std::string& uid) const;
  // Whether the home directory of the created `user` was on `host` before the user.
  bool HomeFound(const std::string& host, const std::string& user) const;
  // Whether `dir` is, or lies inside, a directory the install made on `host`.
  bool Owns(const std::string& host, const std::string& dir) const;
  // The recorded directories of `host` strictly inside `dir`.
  std::vector<std::string> Inside(const std::string& host, const std::string& dir) const;
  // Whether the install took `dir` over on `host` (found it empty).
  bool TookOver(const std::string& host, const std::string& dir) const;
  // The directories the install took over on `host` at or inside `dir`.
  std::vector<std::string> TakenOverWithin(const std::string& host, const std::string& dir) const;

  // Adders and removers; adding what is there, or removing what is not, changes nothing.
  void AddNode(const std::string& host, const std::string& user);
  void AddUser(const std::string& host, const std::string& user);
  // Drops the user with its uid and home entries.
  void DropUser(const std::string& host, const std::string& user);
  void SetUid(const std::string& host, const std::string& user, const std::string& uid);
  void AddHomeFound(const std::string& host, const std::string& user);
  void AddDir(const std::string& host, const std::string& dir);
  void DropDir(const std::string& host, const std::string& dir);
  // `before`: its owner and mode before ("uid:gid mode"), "" when not known.
  void AddFound(const std::string& host, const std::string& dir, const std::string& before = "");
  // The owner and mode `dir` had before the install took it over, "" when not recorded.
  std::string FoundBefore(const std::string& host, const std::string& dir) const;
  void DropFound(const std::string& host, const std::string& dir);

  bool operator==(const HostChanges&) const = default;
};

// Whether `text` is an owner and mode as a take-over reads them: "uid:gid mode" in digits.
bool IsOwnerAndMode(std::string_view text);

std::string ToYAML(const HostChanges& record);
Result<HostChanges> HostChangesFromYAML(std::string_view text);

// The cluster's record; no record (and no error) when the file does not exist.
Result<std::optional<HostChanges>> GetHostChanges(std::string_view cluster);
// Writes the record (the cluster's directory is made when missing).
Error SaveHostChanges(std::string_view cluster, const HostChanges& record);

}  // namespace halyx::metadata
