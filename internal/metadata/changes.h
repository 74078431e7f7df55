#pragma once
// What an install changed on the hosts of a cluster, kept beside its configuration
// (data/<cluster>/"host_changes.yml"), so that its uninstall removes only what the install
// made: the OS users it created, the directories it made, and the directories it found empty
// and took over (those stay: only what the cluster put in them goes). A created user is the
// install's only while the host gives it the uid recorded when the install made it, and its
// home directory only when the home was not there before it. An uninstall that fails on some
// host notes in the record each logic node whose removal it finished, so that running it
// again finishes the rest without meeting what it already gave back or deleted.
//
// What the install finds missing and is about to make (a user, a directory, a cron.allow
// line) is recorded before it is made, as an intent, and confirmed once its outcome is heard:
// a kill between a change and its record leaves the intent, which the uninstall takes as made
// and checks on the host (`Settled`).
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
#include <utility>
#include <vector>

#include "internal/errx/error.h"

namespace halyx::metadata {

inline constexpr std::string_view kHostChangesFile = "host_changes.yml";

// The kernel's core settings as the install found them on a host, and the pattern it set.
struct CoreSetting {
  std::string PatternBefore;  // "pattern_before"
  std::string UsesPidBefore;  // "uses_pid_before"
  std::string Pattern;        // the pattern the install set ("pattern")
  // The stored clusters whose core settings were in force before this install's, oldest
  // first, each with the pattern it set ("earlier"): what the install found was the last
  // one's. Empty when what it found was no stored cluster's.
  std::vector<std::pair<std::string, std::string>> Earlier;
  // With `Earlier`: what the host had before the first of them ("first_pattern_before",
  // "first_uses_pid_before"), put back when none of them is stored any more.
  std::string FirstPatternBefore, FirstUsesPidBefore;

  bool operator==(const CoreSetting&) const = default;
};

// What an install added to one user's environment file (~/".halyx_vorelin_env") and start-up
// files, so that its uninstall takes out only that: another cluster of the same user keeps
// its own lines.
struct ProfileAdded {
  bool EnvMade = false;  // the environment file was not there ("env_made")
  // The blocks of lines it appended to the environment file ("blocks"), each by its count
  // of lines and the SHA-256 of those lines joined by line breaks: lines the DBA gave may
  // hold a secret, which the record does not keep.
  struct Block {
    int Lines = 0;
    std::string Sha256;
    bool operator==(const Block&) const = default;
  };
  std::vector<Block> Blocks;
  std::vector<std::string> Sourced;  // start-up files it gave the source line ("sourced")
  std::vector<std::string> Newline;  // of those, the ones it first ended with a line break

  bool operator==(const ProfileAdded&) const = default;
};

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
  // Created users whose group of the same name was on the host before them, with its gid
  // ("groups_found"): it stays when the user goes. A record from before this was kept has
  // none, and such a group then stays only while another user has it as primary group.
  std::map<std::string, std::string> GroupsFound;
  std::vector<std::string> Found;  // directories it found empty and took over, clean ("found")
  // The owner and mode ("uid:gid mode") each taken-over directory had before ("found_before"),
  // given back when the uninstall empties it. A directory without an entry keeps its owner.
  std::map<std::string, std::string> FoundBefore;
  // The OS users whose removal an uninstall finished on the host ("removed"), each with what
  // that run was asked to take beyond the cluster's files: "", "data", "user" or "data user".
  // A later run of a failed uninstall takes these as done.
  std::map<std::string, std::string> Removed;
  // The OS users whose removal an uninstall began and did not finish on the host
  // ("removing"), each with what the runs so far were asked to take, in the words of
  // `Removed`: a later run finishes what they asked as well.
  std::map<std::string, std::string> Removing;
  // The core settings the first set-up on the host found, when it set the core pattern
  // ("core"); the uninstall puts them back while the kernel still has the install's.
  std::optional<CoreSetting> Core;
  // The files (and the ".ssh" directory) the install created in each user's home, relative
  // to it ("home_files"): removed again where the home stays.
  std::map<std::string, std::vector<std::string>> HomeFiles;
  // The users whose line of "/etc/cron.allow" the install added ("cron_allow"); none for a
  // host recorded before this was kept, whose uninstall removes the line as it always did.
  std::optional<std::vector<std::string>> CronAllowAdded;
  // The marked lines of "/etc/security/limits.conf" the install added ("limits"), whole; none
  // for a host recorded before this was kept, whose uninstall removes every marked line of
  // the user as it always did.
  std::optional<std::vector<std::string>> LimitsAdded;
  // The crontab lines the install added, by user ("cron"); none for a host recorded before
  // this was kept, whose uninstall removes every supervisor line of the user as it always did.
  std::optional<std::map<std::string, std::vector<std::string>>> CronAdded;
  // What the install added to each user's environment ("profile"), recorded before the edit
  // (each part is taken out only as the host shows it); none for a host recorded before this
  // was kept, whose uninstall removes the environment file and the marked start-up lines as
  // it always did.
  std::optional<std::map<std::string, ProfileAdded>> Profiles;
  // Directories an earlier stored cluster's install made that this install found on its way
  // (a parent of its own, or the host-wide core directory), clean ("earlier_dirs"): the last
  // uninstall of them removes them once empty.
  std::vector<std::string> EarlierDirs;
  // Taken-over directories an uninstall emptied and gave back their owner and mode
  // ("given_back"): a later run of a failed uninstall leaves them as they are.
  std::vector<std::string> GivenBack;
  // Intents: what the install found missing and was about to make, recorded before it made
  // it and dropped once it heard the outcome ("dirs_intended": directories, clean;
  // "cron_allow_intended": users' lines of "/etc/cron.allow"). One still there was cut short
  // between the change and its record: the uninstall takes it as made, as the host shows it.
  std::vector<std::string> DirsIntended;
  std::vector<std::string> CronAllowIntended;
  // Directories found empty and about to be taken over, with their owner and mode before
  // ("found_intended"): settled, as taken over.
  std::map<std::string, std::string> FoundIntended;
  // Files of each user's home (names of kHomeFiles) found missing and about to be made
  // ("home_files_intended"): settled, as made.
  std::map<std::string, std::vector<std::string>> HomeFilesIntended;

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
  // The uid recorded for the created `user` on `host`: "" while it was not read back (the
  // creation was recorded before useradd ran, and cut short before the read) or not kept.
  std::string RecordedUid(const std::string& host, const std::string& user) const;
  // Whether the creation of `user` on `host` is recorded with its uid not read back yet: the
  // install found no such user and was cut short after it recorded it was creating one.
  bool UidUnconfirmed(const std::string& host, const std::string& user) const;
  // Whether the home directory of the created `user` was on `host` before the user.
  bool HomeFound(const std::string& host, const std::string& user) const;
  // Whether the group of the created `user`'s name was on `host` before the user; its gid
  // then ("" when not).
  bool GroupFound(const std::string& host, const std::string& user) const;
  std::string GroupFoundGid(const std::string& host, const std::string& user) const;
  // Whether `dir` is, or lies inside, a directory the install made on `host`.
  bool Owns(const std::string& host, const std::string& dir) const;
  // Whether `dir` is one an install of a cluster made on `host`, as this record knows it:
  // owned, or one of its EarlierDirs. Such a directory goes only once empty.
  bool MadeByAnInstall(const std::string& host, const std::string& dir) const;
  void AddEarlierDir(const std::string& host, const std::string& dir);
  // The recorded directories of `host` strictly inside `dir`.
  std::vector<std::string> Inside(const std::string& host, const std::string& dir) const;
  // Whether the install took `dir` over on `host` (found it empty).
  bool TookOver(const std::string& host, const std::string& dir) const;
  // The directories the install took over on `host` at or inside `dir`.
  std::vector<std::string> TakenOverWithin(const std::string& host, const std::string& dir) const;

  // The files the install created in the home of `user` on `host`.
  std::vector<std::string> HomeFiles(const std::string& host, const std::string& user) const;
  // Whether the uninstall may remove the line of `user` in "/etc/cron.allow" on `host`: the
  // install added it, or the host's record does not say (recorded before this was kept).
  bool CronAllowAdded(const std::string& host, const std::string& user) const;

  // Adders and removers; adding what is there, or removing what is not, changes nothing.
  // A host that AddNode enters first keeps which cron.allow lines the install adds.
  void AddNode(const std::string& host, const std::string& user);
  void AddUser(const std::string& host, const std::string& user);
  // Drops the user with its uid and home entries.
  void DropUser(const std::string& host, const std::string& user);
  void SetUid(const std::string& host, const std::string& user, const std::string& uid);
  void AddHomeFound(const std::string& host, const std::string& user);
  // `gid` "": the group was not there.
  void SetGroupFound(const std::string& host, const std::string& user, const std::string& gid);
  void AddDir(const std::string& host, const std::string& dir);
  void DropDir(const std::string& host, const std::string& dir);
  // `before`: its owner and mode before ("uid:gid mode"), "" when not known.
  void AddFound(const std::string& host, const std::string& dir, const std::string& before = "");
  // The owner and mode `dir` had before the install took it over, "" when not recorded.
  std::string FoundBefore(const std::string& host, const std::string& dir) const;
  void DropFound(const std::string& host, const std::string& dir);
  // An uninstall emptied the taken-over `dir` and gave it back; whether one did.
  void MarkGivenBack(const std::string& host, const std::string& dir);
  bool GivenBack(const std::string& host, const std::string& dir) const;
  // An uninstall finished the removal of `user` on `host`, asked to take its data
  // (`data`) and the user itself (`user_too`) as well.
  void MarkRemoved(const std::string& host, const std::string& user, bool data, bool user_too);
  // Whether an earlier uninstall finished that removal, asked for at least as much.
  bool RemovalDone(const std::string& host, const std::string& user, bool data,
                   bool user_too) const;
  // An uninstall begins the removal of `user` on `host`, asked for `data` and `user_too`; what
  // the runs that began it and did not finish were asked, together ({data, user}).
  void MarkRemoving(const std::string& host, const std::string& user, bool data, bool user_too);
  std::pair<bool, bool> RemovingAsked(const std::string& host, const std::string& user) const;
  // A new set-up of `user` on `host` makes its removal due again (and the host's taken-over
  // directories the install's again).
  void ClearRemoved(const std::string& host, const std::string& user);
  void AddHomeFile(const std::string& host, const std::string& user, const std::string& file);
  void DropHomeFile(const std::string& host, const std::string& user, const std::string& file);
  // The limits lines of `user` (those whose first field is the user) the install added on
  // `host`; none when the host's record does not say (recorded before this was kept).
  std::optional<std::vector<std::string>> LimitsAddedOf(const std::string& host,
                                                        const std::string& user) const;
  // The crontab lines of `user` the install added on `host`; none when the host's record does
  // not say (recorded before this was kept).
  std::optional<std::vector<std::string>> CronAddedOf(const std::string& host,
                                                      const std::string& user) const;
  // On a host recorded before crontab lines were kept, nothing is recorded.
  void AddCronLine(const std::string& host, const std::string& user, const std::string& line);
  void DropCronLine(const std::string& host, const std::string& user, const std::string& line);
  // What the install added to the environment of `user` on `host`; none when the host's
  // record does not say (recorded before this was kept).
  std::optional<ProfileAdded> ProfileAddedOf(const std::string& host,
                                             const std::string& user) const;
  // Adds what `added` names and the user's entry lacks (the environment file as made, the
  // blocks, the start-up files); answers what was new, for DropProfile to take back. On a
  // host recorded before this was kept, nothing is recorded.
  ProfileAdded AddProfile(const std::string& host, const std::string& user,
                          const ProfileAdded& added);
  void DropProfile(const std::string& host, const std::string& user, const ProfileAdded& added);
  // On a host recorded before limits lines were kept, nothing is recorded.
  void AddLimitsLine(const std::string& host, const std::string& line);
  void DropLimitsLine(const std::string& host, const std::string& line);
  // On a host recorded before cron.allow lines were kept, nothing is recorded.
  void AddCronAllow(const std::string& host, const std::string& user);
  void DropCronAllow(const std::string& host, const std::string& user);
  // Intents (see HostChange): added before the change, dropped once its outcome is known.
  void IntendDir(const std::string& host, const std::string& dir);
  void DropDirIntent(const std::string& host, const std::string& dir);
  void IntendCronAllow(const std::string& host, const std::string& user);
  void DropCronAllowIntent(const std::string& host, const std::string& user);
  // `before`: the owner and mode ("uid:gid mode") it has before the take-over.
  void IntendFound(const std::string& host, const std::string& dir, const std::string& before);
  void DropFoundIntent(const std::string& host, const std::string& dir);
  // The record with every intent still there taken as made: the directories as made, the
  // lines as added. The uninstall reads the record so.
  HostChanges Settled() const;
  // A file of the home of `user` (one of kHomeFiles) about to be made, as an intent; and its
  // drop once the outcome is known.
  void IntendHomeFile(const std::string& host, const std::string& user, const std::string& file);
  void DropHomeFileIntent(const std::string& host, const std::string& user,
                          const std::string& file);

  bool operator==(const HostChanges&) const = default;
};

// The files an install may create in a user's home (relative to it), the directory last.
inline constexpr std::string_view kHomeFiles[] = {".bashrc",
                                                  ".profile",
                                                  ".ssh/halyx_ed25519",
                                                  ".ssh/halyx_ed25519.pub",
                                                  ".ssh/config",
                                                  ".ssh/authorized_keys",
                                                  ".ssh"};
// Whether `name` is one of kHomeFiles.
bool IsHomeFile(std::string_view name);

// Whether `text` is an owner and mode as a take-over reads them: "uid:gid mode" in digits.
bool IsOwnerAndMode(std::string_view text);

std::string ToYAML(const HostChanges& record);
Result<HostChanges> HostChangesFromYAML(std::string_view text);

// The entry for `host` (compared as util::SameIP compares hosts) of `record`, or none.
const HostChange* FindHost(const HostChanges& record, const std::string& host);

// What another stored cluster's record says of one host.
struct OtherRecord {
  std::string Cluster;
  std::optional<HostChange> Host;  // none: the record has no such host, or no record
  Error Err;                       // the record could not be read
};
// Every stored cluster other than `cluster`, with its record's entry for `host`.
Result<std::vector<OtherRecord>> OtherRecords(std::string_view cluster, const std::string& host);

// The cluster's record; no record (and no error) when the file does not exist.
Result<std::optional<HostChanges>> GetHostChanges(std::string_view cluster);
// Writes the record (the cluster's directory is made when missing).
Error SaveHostChanges(std::string_view cluster, const HostChanges& record);

}  // namespace halyx::metadata
