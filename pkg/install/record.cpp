#include "pkg/install/record.h"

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
  Added add;
  if (const auto* user = dynamic_cast<const taskv2::TaskAddUser*>(&task)) {
    if (user->Created() && !rec_.CreatedUser(host, user->User())) add.users.push_back(user->User());
  } else if (const auto* mk = dynamic_cast<const taskv2::TaskMkdir*>(&task)) {
    for (const auto& d : mk->ActualDirs()) {
      if (!rec_.Owns(host, d)) add.dirs.push_back(d);
    }
    for (const auto& d : mk->TakenOver()) {
      if (!rec_.Owns(host, d) && !rec_.TookOver(host, d)) add.found.push_back(d);
    }
  }
  if (add.users.empty() && add.dirs.empty() && add.found.empty()) return;
  for (const auto& u : add.users) rec_.AddUser(host, u);
  for (const auto& d : add.dirs) rec_.AddDir(host, d);
  for (const auto& d : add.found) rec_.AddFound(host, d);
  added_[&task] = std::move(add);
  saveLocked();
}

metadata::HostChanges ChangeRecorder::Record() const {
  std::lock_guard<std::mutex> g(mu_);
  return rec_;
}

}  // namespace halyx::install
