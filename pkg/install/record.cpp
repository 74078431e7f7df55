#include "pkg/install/record.h"

#include <algorithm>

#include "internal/metadata/metadata.h"

namespace halyx::install {

ChangeRecorder::ChangeRecorder(std::string cluster, metadata::HostChanges start, bool on,
                               logger::LoggerPtr lg)
    : cluster_(std::move(cluster)),
      on_(on),
      lg_(lg ? std::move(lg) : logger::LoggerPtr(logger::Default())),
      rec_(std::move(start)) {}

void ChangeRecorder::Save() {
  std::lock_guard<std::mutex> g(mu_);
  saveLocked();
}

void ChangeRecorder::saveLocked() {
  if (!on_) return;
  // Only beside a stored configuration: a record alone would be a cluster directory that
  // lists nothing.
  auto stored = metadata::Exist(cluster_);
  if (!stored.ok() || !*stored) return;
  if (Error err = metadata::SaveHostChanges(cluster_, rec_)) {
    lg_->Errorf("record what the install changed on the hosts: %s", err.Message());
  }
}

void ChangeRecorder::Touch(const std::string& host, const std::string& user) {
  std::lock_guard<std::mutex> g(mu_);
  if (rec_.Touched(host, user)) return;
  rec_.AddNode(host, user);
  saveLocked();
}

taskv2::Watcher ChangeRecorder::Watcher(const std::string& host) {
  return [self = shared_from_this(), host](const taskv2::Task& task, bool undone) {
    self->watch(host, task, undone);
  };
}

void ChangeRecorder::watch(const std::string& host, const taskv2::Task& task, bool undone) {
  std::lock_guard<std::mutex> g(mu_);
  if (undone) {
    auto it = added_.find(&task);
    if (it == added_.end()) return;
    for (const auto& u : it->second.users) rec_.DropUser(host, u);
    for (const auto& d : it->second.dirs) rec_.DropDir(host, d);
    for (const auto& d : it->second.found) rec_.DropFound(host, d);
    added_.erase(it);
    saveLocked();
    return;
  }
  if (const auto* user = dynamic_cast<const taskv2::TaskAddUser*>(&task)) {
    if (watchUser(host, *user)) saveLocked();
    return;
  }
  Added add;
  if (const auto* mk = dynamic_cast<const taskv2::TaskMkdir*>(&task)) {
    for (const auto& d : mk->ActualDirs()) {
      if (!rec_.Owns(host, d)) add.dirs.push_back(d);
    }
    for (const auto& d : mk->TakenOver()) {
      if (!rec_.Owns(host, d) && !rec_.TookOver(host, d)) add.found.push_back(d);
    }
  }
  if (add.dirs.empty() && add.found.empty()) return;
  for (const auto& d : add.dirs) rec_.AddDir(host, d);
  const auto* mk = dynamic_cast<const taskv2::TaskMkdir*>(&task);
  for (const auto& d : add.found) rec_.AddFound(host, d, mk ? mk->Before(d) : "");
  added_[&task] = std::move(add);
  saveLocked();
}

bool ChangeRecorder::watchUser(const std::string& host, const taskv2::TaskAddUser& task) {
  const std::string& name = task.User();
  if (task.Existed()) {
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
  if (!task.Created()) return false;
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
  return !(rec_.Hosts[host] == was);
}

metadata::HostChanges ChangeRecorder::Record() const {
  std::lock_guard<std::mutex> g(mu_);
  return rec_;
}

}  // namespace halyx::install
