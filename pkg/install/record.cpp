#include "pkg/install/record.h"

#include <algorithm>

#include "internal/metadata/metadata.h"
#include "internal/util/path.h"

namespace halyx::install {

ChangeRecorder::ChangeRecorder(std::string cluster, metadata::HostChanges start, bool on,
                               logger::LoggerPtr lg)
    : cluster_(std::move(cluster)),
      on_(on),
      lg_(lg ? std::move(lg) : logger::LoggerPtr(logger::Default())),
      rec_(std::move(start)) {}

Error ChangeRecorder::TrySave() {
  std::lock_guard<std::mutex> g(mu_);
  return saveLocked();
}

Error ChangeRecorder::saveLocked() {
  if (!on_) return {};
  // Only beside a stored configuration: a record alone would be a cluster directory that
  // lists nothing.
  // A store that cannot say whether it holds the cluster cannot hold its record either.
  auto stored = metadata::Exist(cluster_);
  if (stored.ok() && !*stored) return {};
  if (Error err = stored.ok() ? metadata::SaveHostChanges(cluster_, rec_) : stored.error()) {
    lg_->Errorf("record what the install changed on the hosts: %s", err.Message());
    write_err_ = Wrap(err, "record what the install changed on the hosts");
    return write_err_;
  }
  write_err_ = Error();
  return {};
}

std::function<Error()> ChangeRecorder::RecordCheck() {
  return [self = shared_from_this()] {
    std::lock_guard<std::mutex> g(self->mu_);
    return self->write_err_;
  };
}

Error ChangeRecorder::TryTouch(const std::string& host, const std::string& user) {
  std::lock_guard<std::mutex> g(mu_);
  // A node an earlier, unfinished uninstall removed is set up anew: its removal is due again.
  if (rec_.Touched(host, user) && !rec_.RemovalDone(host, user, false, false)) return write_err_;
  rec_.AddNode(host, user);
  rec_.ClearRemoved(host, user);
  return saveLocked();
}

taskv2::Watcher ChangeRecorder::Watcher(const std::string& host) {
  return [self = shared_from_this(), host](const taskv2::Task& task, bool undone) {
    self->watch(host, task, undone);
  };
}

void ChangeRecorder::watch(const std::string& host, const taskv2::Task& task, bool undone) {
  std::lock_guard<std::mutex> g(mu_);
  // The outcome is known: the task's intents give way to what it made, in one write.
  bool dropped = false;
  if (auto it = intents_.find(&task); it != intents_.end()) {
    for (const auto& d : it->second.dirs) rec_.DropDirIntent(host, d);
    for (const auto& u : it->second.cron_allow) rec_.DropCronAllowIntent(host, u);
    for (const auto& d : it->second.found) rec_.DropFoundIntent(host, d);
    intents_.erase(it);
    dropped = true;
  }
  if (!watchLocked(host, task, undone) && dropped) (void)saveLocked();
}

Error ChangeRecorder::intend(const std::string& host, const taskv2::Task& task,
                             const std::string& what) {
  std::lock_guard<std::mutex> g(mu_);
  if (const auto* mk = dynamic_cast<const taskv2::TaskMkdir*>(&task)) {
    // An entry about to be taken over has an owner and mode before; one about to be made none.
    if (const std::string before = mk->Before(what); !before.empty()) {
      rec_.IntendFound(host, what, before);
      intents_[&task].found.push_back(what);
    } else {
      rec_.IntendDir(host, what);
      intents_[&task].dirs.push_back(what);
    }
  } else if (dynamic_cast<const taskv2::TaskSetCronAllow*>(&task)) {
    rec_.IntendCronAllow(host, what);
    intents_[&task].cron_allow.push_back(what);
  } else if (const auto* p = dynamic_cast<const taskv2::TaskSetProfile*>(&task)) {
    // Recorded as made: the uninstall takes out each part only as the host shows it.
    if (!recordProfile(host, *p)) return {};
  } else if (const auto* core = dynamic_cast<const taskv2::TaskSetCoreDir*>(&task)) {
    // Recorded as set: the uninstall puts the settings back only while the host has this
    // install's.
    if (!recordCore(host, *core)) return {};
  } else {
    return {};
  }
  return saveLocked();
}

std::function<Error(const taskv2::Task&, const std::string&)> ChangeRecorder::Intender(
    const std::string& host) {
  return [self = shared_from_this(), host](const taskv2::Task& task, const std::string& what) {
    return self->intend(host, task, what);
  };
}

bool ChangeRecorder::watchLocked(const std::string& host, const taskv2::Task& task, bool undone) {
  if (undone) {
    auto it = added_.find(&task);
    if (it == added_.end()) return false;
    for (const auto& u : it->second.users) rec_.DropUser(host, u);
    for (const auto& d : it->second.dirs) rec_.DropDir(host, d);
    for (const auto& d : it->second.found) rec_.DropFound(host, d);
    if (it->second.core) rec_.Hosts[host].Core = it->second.core_was;
    for (const auto& f : it->second.home_files) rec_.DropHomeFile(host, it->second.home_user, f);
    for (const auto& u : it->second.cron_allow) rec_.DropCronAllow(host, u);
    for (const auto& d : it->second.earlier) std::erase(rec_.Hosts[host].EarlierDirs, d);
    for (const auto& l : it->second.limits) rec_.DropLimitsLine(host, l);
    rec_.DropProfile(host, it->second.home_user, it->second.profile);
    if (!it->second.cron_line.empty()) {
      rec_.DropCronLine(host, it->second.cron_user, it->second.cron_line);
    }
    added_.erase(it);
    (void)saveLocked();  // kept for the record check
    return true;
  }
  if (const auto* user = dynamic_cast<const taskv2::TaskAddUser*>(&task)) {
    if (!watchUser(host, *user)) return false;
    (void)saveLocked();  // kept for the record check
    return true;
  }
  if (const auto* core = dynamic_cast<const taskv2::TaskSetCoreDir*>(&task)) {
    auto it = added_.find(&task);
    if (it != added_.end() && it->second.core) {
      // Recorded before the change: kept once it was made; a change that failed gives the
      // record back what it held.
      if (core->Saved()) return false;
      rec_.Hosts[host].Core = it->second.core_was;
      added_.erase(it);
      (void)saveLocked();  // kept for the record check
      return true;
    }
    if (!core->Saved() || !recordCore(host, *core)) return false;
    (void)saveLocked();  // kept for the record check
    return true;
  }
  if (const auto* p = dynamic_cast<const taskv2::TaskSetProfile*>(&task)) {
    // Recorded before the edit when a look came first (a failed edit keeps that record);
    // else from what the edit answered.
    if (added_.count(&task)) return false;
    if (!recordProfile(host, *p)) return false;
    (void)saveLocked();  // kept for the record check
    return true;
  }
  Added add;
  if (const auto* c = dynamic_cast<const taskv2::TaskSetCronAllow*>(&task)) {
    if (c->Added() && !rec_.CronAllowAdded(host, c->User())) {
      add.cron_allow.push_back(c->User());
      rec_.AddCronAllow(host, c->User());
    }
  }
  if (const auto* u = dynamic_cast<const taskv2::TaskSetUlimits*>(&task)) {
    const auto known = rec_.Hosts[host].LimitsAdded;
    for (const auto& l : u->Added()) {
      if (known && std::find(known->begin(), known->end(), l) == known->end()) {
        add.limits.push_back(l);
        rec_.AddLimitsLine(host, l);
      }
    }
  }
  if (const auto* cron = dynamic_cast<const taskv2::TaskSetCron*>(&task)) {
    const auto known = rec_.CronAddedOf(host, cron->User());
    if (known && std::find(known->begin(), known->end(), cron->Line()) == known->end()) {
      add.cron_user = cron->User();
      add.cron_line = cron->Line();
      rec_.AddCronLine(host, cron->User(), cron->Line());
    }
  }
  if (!add.home_files.empty() || !add.cron_allow.empty() || !add.limits.empty() ||
      !add.cron_line.empty()) {
    added_[&task] = std::move(add);
    (void)saveLocked();  // kept for the record check
    return true;
  }
  if (const auto* mk = dynamic_cast<const taskv2::TaskMkdir*>(&task)) {
    for (const auto& d : mk->ActualDirs()) {
      if (!rec_.Owns(host, d)) add.dirs.push_back(d);
    }
    for (const auto& d : mk->TakenOver()) {
      if (!rec_.Owns(host, d) && !rec_.TookOver(host, d)) add.found.push_back(d);
    }
    add.earlier = earlierDirs(host, *mk);
  }
  if (add.dirs.empty() && add.found.empty() && add.earlier.empty()) return false;
  for (const auto& d : add.earlier) rec_.AddEarlierDir(host, d);
  for (const auto& d : add.dirs) rec_.AddDir(host, d);
  const auto* mk = dynamic_cast<const taskv2::TaskMkdir*>(&task);
  for (const auto& d : add.found) rec_.AddFound(host, d, mk ? mk->Before(d) : "");
  added_[&task] = std::move(add);
  (void)saveLocked();  // kept for the record check
  return true;
}

bool ChangeRecorder::recordCore(const std::string& host, const taskv2::TaskSetCoreDir& core) {
  // The first set-up on the host saw the host's settings; a later one (another node, an
  // override) keeps that record. The nodes' chains run in parallel, so the first of this
  // run to be watched may be one that found only another node's pattern: the record then
  // takes what the other found.
  auto& slot = rec_.Hosts[host].Core;
  const bool found_own = core.RawPattern() == core.Pattern() && core.RawUsePid() == "1";
  const bool took_own = slot && core_hosts_.count(host) && slot->PatternBefore == slot->Pattern &&
                        slot->UsesPidBefore == "1";
  if (slot && !(took_own && !found_own)) return false;
  Added& add = added_[&core];
  add.core = true;
  add.core_was = slot;
  slot = coreFound(host, core);
  core_hosts_.insert(host);
  return true;
}

metadata::CoreSetting ChangeRecorder::coreFound(const std::string& host,
                                                const taskv2::TaskSetCoreDir& task) {
  metadata::CoreSetting cs{task.RawPattern(), task.RawUsePid(), task.Pattern(), {}, "", ""};
  auto others = metadata::OtherRecords(cluster_, host);
  if (!others.ok()) {
    lg_->Warnf("read the other clusters' records of %s: %s", host, others.error().Message());
    return cs;
  }
  // The pattern found is a stored cluster's: its uninstall, or this one's, gives the host
  // back what it had before the first of them. Of several (one core directory), the one
  // that knows the longest history.
  const metadata::OtherRecord* from = nullptr;
  for (const auto& o : *others) {
    if (!o.Host || !o.Host->Core || o.Host->Core->Pattern != task.RawPattern()) continue;
    if (!from || o.Host->Core->Earlier.size() > from->Host->Core->Earlier.size()) from = &o;
  }
  if (!from) return cs;
  const metadata::CoreSetting& prev = *from->Host->Core;
  cs.Earlier = prev.Earlier;
  std::erase_if(cs.Earlier, [&](const auto& e) { return e.first == from->Cluster; });
  cs.Earlier.emplace_back(from->Cluster, prev.Pattern);
  cs.FirstPatternBefore = prev.Earlier.empty() ? prev.PatternBefore : prev.FirstPatternBefore;
  cs.FirstUsesPidBefore = prev.Earlier.empty() ? prev.UsesPidBefore : prev.FirstUsesPidBefore;
  return cs;
}

std::vector<std::string> ChangeRecorder::earlierDirs(const std::string& host,
                                                     const taskv2::TaskMkdir& task) {
  std::vector<std::string> found;  // on the way, not made by the task, not this record's
  auto add = [&](const std::string& d) {
    if (std::find(found.begin(), found.end(), d) == found.end()) found.push_back(d);
  };
  for (const std::string& entry : task.Dirs()) {
    if (entry.empty()) continue;
    for (std::string d = util::CleanPath(entry); d != "/" && d.starts_with("/");
         d = d.substr(0, std::max<size_t>(d.find_last_of('/'), 1))) {
      bool made = false;
      for (const std::string& m : task.ActualDirs())
        made = made || util::Within(d, util::CleanPath(m));
      if (!made && !rec_.MadeByAnInstall(host, d)) add(d);
    }
  }
  if (found.empty()) return {};
  auto others = metadata::OtherRecords(cluster_, host);
  if (!others.ok()) {
    lg_->Warnf("read the other clusters' records of %s: %s", host, others.error().Message());
    return {};
  }
  std::vector<std::string> out;
  for (const std::string& d : found) {
    for (const auto& o : *others) {
      if (!o.Host) continue;
      metadata::HostChanges one;
      one.Hosts[host] = *o.Host;
      if (one.MadeByAnInstall(host, d)) {
        out.push_back(d);
        break;
      }
    }
  }
  return out;
}

bool ChangeRecorder::recordProfile(const std::string& host, const taskv2::TaskSetProfile& task) {
  Added add;
  add.home_user = task.User();
  const auto known = rec_.HomeFiles(host, task.User());
  for (const auto& f : task.Created()) {
    if (std::find(known.begin(), known.end(), f) == known.end()) add.home_files.push_back(f);
  }
  for (const auto& f : add.home_files) rec_.AddHomeFile(host, task.User(), f);
  metadata::ProfileAdded made;
  made.EnvMade = !task.EnvFound();
  if (task.EnvAdded()) {
    auto block = taskv2::ProfileBlock(task.Profiles());
    if (!block.ok()) {
      lg_->Warnf("the environment lines of %s on %s are not recorded: %s", task.User(), host,
                 block.error().Message());
    } else {
      made.Blocks.push_back(*block);
    }
  }
  made.Sourced = task.Sourced();
  made.Newline = task.Newline();
  add.profile = rec_.AddProfile(host, task.User(), made);
  if (add.home_files.empty() && add.profile == metadata::ProfileAdded()) return false;
  added_[&task] = std::move(add);
  return true;
}

bool ChangeRecorder::watchUser(const std::string& host, const taskv2::TaskAddUser& task) {
  const std::string& name = task.User();
  if (task.Existed()) {
    // An earlier install recorded it was creating the user and was cut short before it read
    // the uid back: the user the host has is the one it made; its uid is recorded now.
    if (rec_.UidUnconfirmed(host, name) && !task.Uid().empty()) {
      rec_.SetUid(host, name, task.Uid());
      return true;
    }
    // An earlier install's record of the name holds only while the host's user has the uid
    // recorded at its creation: another one, made since by someone else, is not the
    // install's to delete.
    if (!rec_.CreatedUser(host, name) || rec_.CreatedUserNow(host, name, task.Uid())) {
      return false;
    }
    lg_->Warnf(
        "os user %s on %s (uid %s) is not the one an earlier install created: it is no longer "
        "recorded as the install's",
        name, host, task.Uid());
    rec_.DropUser(host, name);
    return true;
  }
  if (!task.Created()) {
    // A failed creation that undid itself: its intent goes.
    auto it = added_.find(&task);
    if (it == added_.end() || it->second.users.empty()) return false;
    for (const auto& u : it->second.users) rec_.DropUser(host, u);
    added_.erase(it);
    return true;
  }
  const metadata::HostChange was = rec_.Hosts[host];
  if (!rec_.CreatedUser(host, name)) {
    rec_.AddUser(host, name);
    added_[&task].users.push_back(name);
  }
  // This creation's view replaces an earlier install's: its uid ("" until read back), and
  // whether the home was there.
  rec_.SetUid(host, name, task.Uid());
  if (task.HomeFound()) {
    rec_.AddHomeFound(host, name);
  } else {
    std::erase(rec_.Hosts[host].HomesFound, name);
  }
  rec_.SetGroupFound(host, name, task.GroupFound());
  return !(rec_.Hosts[host] == was);
}

Error ChangeRecorder::TryAddHomeFiles(const std::string& host, const std::string& user,
                                      const std::vector<std::string>& files,
                                      const std::vector<std::string>& intended) {
  if (files.empty() && intended.empty()) return {};
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& f : intended) rec_.DropHomeFileIntent(host, user, f);
  // Only names the record's reader takes: one it refuses would stop every later uninstall.
  for (const auto& f : files) {
    if (metadata::IsHomeFile(f)) {
      rec_.AddHomeFile(host, user, f);
    } else {
      lg_->Warnf("not a file of the home of %s on %s, not recorded: %q", user, host, f);
    }
  }
  return saveLocked();
}

metadata::HostChanges ChangeRecorder::Record() const {
  std::lock_guard<std::mutex> g(mu_);
  return rec_;
}

Error ChangeRecorder::TryIntendHomeFiles(const std::string& host, const std::string& user,
                                         const std::vector<std::string>& files) {
  if (files.empty()) return {};
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& f : files) {
    if (metadata::IsHomeFile(f)) rec_.IntendHomeFile(host, user, f);
  }
  return saveLocked();
}

}  // namespace halyx::install
