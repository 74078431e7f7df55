#pragma once
// The record of what one install changes on its hosts (metadata::HostChanges): the logic
// nodes whose set-up ran, the OS users it created, the directories it made and those it found
// empty and took over. It is written to the metadata home at every change, once the cluster is
// stored, so that an uninstall, even of an install cut short, removes only what the install
// made. Undone changes leave the record as they leave the host. A user an earlier install
// recorded, found again with another uid, is dropped from the record.
//
// Thread safety: every method may be called from any thread (the nodes' chains run in
// parallel); one lock guards the record and its writes.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/logger/logger.h"
#include "internal/metadata/changes.h"
#include "internal/task/taskv2/chain.h"
#include "internal/task/taskv2/files.h"
#include "internal/task/taskv2/system.h"

namespace halyx::install {

class ChangeRecorder : public std::enable_shared_from_this<ChangeRecorder> {
 public:
  // `start`: the record to extend (an override of an install that recorded); `on` false:
  // nothing is recorded (an override of a cluster stored before the record existed keeps
  // being uninstalled as it was).
  ChangeRecorder(std::string cluster, metadata::HostChanges start, bool on, logger::LoggerPtr lg);

  // Writes the record now, when the cluster is stored. The Try forms answer whether the write
  // failed (a full disk, say): a step whose changes cannot be recorded fails the install;
  // the others only log it.
  void Save() { (void)TrySave(); }
  Error TrySave();
  // The set-up of `user` on `host` is about to change the host.
  void Touch(const std::string& host, const std::string& user) { (void)TryTouch(host, user); }
  Error TryTouch(const std::string& host, const std::string& user);
  // The watcher of a chain on `host`: records what its tasks made, drops what they undid.
  // It holds the recorder.
  taskv2::Watcher Watcher(const std::string& host);
  // For the chain's intents (taskv2::WithIntent): records, before a task on `host` makes it,
  // a directory it found missing or a user's cron.allow line it found missing; the write's
  // failure fails the task before the change. It holds the recorder.
  std::function<Error(const taskv2::Task&, const std::string&)> Intender(const std::string& host);
  // For the chain's record check (taskv2::WithRecordCheck): the error of the last write of
  // the record when it failed and none succeeded since, so that the task whose change it
  // holds fails. It holds the recorder.
  std::function<Error()> RecordCheck();
  // Files the SSH-trust step created in the home of `user` on `host`; the intents of
  // `intended` (TryIntendHomeFiles) dropped in the same write.
  void AddHomeFiles(const std::string& host, const std::string& user,
                    const std::vector<std::string>& files) {
    (void)TryAddHomeFiles(host, user, files);
  }
  Error TryAddHomeFiles(const std::string& host, const std::string& user,
                        const std::vector<std::string>& files,
                        const std::vector<std::string>& intended = {});
  metadata::HostChanges Record() const;
  // Files the SSH-trust step found missing in the home of `user` on `host`, recorded as
  // intents before it makes them; the error of the write fails the step before the change.
  Error TryIntendHomeFiles(const std::string& host, const std::string& user,
                           const std::vector<std::string>& files);

 private:
  struct Added {
    std::vector<std::string> users, dirs, found;
    bool core = false;                              // the host's core settings
    std::optional<metadata::CoreSetting> core_was;  // the record's before
    std::string home_user;                          // whose home the files are in
    std::vector<std::string> home_files;            // start-up files created in it
    std::vector<std::string> cron_allow;            // users whose cron.allow line was added
    std::vector<std::string> earlier;  // directories of an earlier cluster's install it used
    std::vector<std::string> limits;   // limits lines added
    std::string cron_user, cron_line;  // a crontab line added
    metadata::ProfileAdded profile;    // what was added to home_user's environment
  };
  // The core settings `task` found and set on `host`, with the stored clusters whose settings
  // were in force before.
  metadata::CoreSetting coreFound(const std::string& host, const taskv2::TaskSetCoreDir& task);
  // The directories on the way to the entries of `task` (or the entries) that it found and
  // that an earlier stored cluster's install made.
  std::vector<std::string> earlierDirs(const std::string& host, const taskv2::TaskMkdir& task);
  void watch(const std::string& host, const taskv2::Task& task, bool undone);
  // watch's work under the lock; whether it wrote the record.
  bool watchLocked(const std::string& host, const taskv2::Task& task, bool undone);
  Error intend(const std::string& host, const taskv2::Task& task, const std::string& what);
  // Records the core settings a core task found and set (or is about to set, told before the
  // change); whether the record changed.
  bool recordCore(const std::string& host, const taskv2::TaskSetCoreDir& core);
  // Records what a profile task added (or is about to add, told before its edit); whether
  // the record changed.
  bool recordProfile(const std::string& host, const taskv2::TaskSetProfile& task);
  // Records what a user task found or made; whether the record changed.
  bool watchUser(const std::string& host, const taskv2::TaskAddUser& task);
  Error saveLocked();

  const std::string cluster_;
  const bool on_;
  logger::LoggerPtr lg_;
  mutable std::mutex mu_;
  metadata::HostChanges rec_;
  Error write_err_;  // the last write's failure, until a write succeeds
  std::map<const taskv2::Task*, Added> added_;
  std::set<std::string> core_hosts_;  // hosts whose core record this run wrote
  struct Intents {
    std::vector<std::string> dirs, cron_allow, found;
  };
  std::map<const taskv2::Task*, Intents> intents_;  // recorded, outcome not heard yet
};
using ChangeRecorderPtr = std::shared_ptr<ChangeRecorder>;

}  // namespace halyx::install
