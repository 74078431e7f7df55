// Certificates of a new cluster and SSH trust between its database users.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/errx/gofmt.h"
#include "internal/executor/shell.h"
#include "internal/metadata/metadata.h"
#include "internal/parallelizer/parallelizer.h"
#include "internal/task/taskv2/system.h"
#include "internal/util/file/file.h"
#include "internal/util/homedir/homedir.h"
#include "internal/util/util.h"
#include "pkg/install/installer.h"

namespace halyx::install {

namespace {

constexpr const char* kMarker = "# halyx added";

// A host name as it may stand in ~/.ssh/config and /etc/hosts: one word of the letters a
// resolver accepts. A host's odd answer must not write lines into every host's files.
Error checkHostName(const std::string& name, const std::string& host) {
  bool ok = !name.empty() && name.size() <= 253;
  for (char c : name) {
    ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_');
  }
  if (!ok) return Errorf("invalid host name %q of %s", name, host);
  return {};
}

}  // namespace

void Installer::GenerateCA(const Context& ctx) {
  if (err_) return;
  std::vector<std::string> names;
  for (const auto& inst : Cinfo->Instances) {
    auto n = inst->GetHostname(ctx);
    if (!n) return setErr(Wrap(n.error(), "get hostname when create ca files"));
    names.push_back(*n);
  }
  names = util::RemoveDuplicate(names);
  lg_->Info("generate certification files");
  auto primary = Cinfo->GetPrimary();
  if (!primary) return setErr(Error::New("no primary instance to generate certificates"));
  if (Error e = primary->GenerateCA(ctx, names)) return setErr(e);
  lg_->Info("download certification files");
  auto dir = metadata::ClusterCAPath(Cinfo->Global->ClusterName);
  if (!dir) return setErr(dir.error());
  if (Error e = primary->DownloadCA(ctx, *dir)) return setErr(e);
  for (const auto& peer : Cinfo->PeerInstances(primary->ID)) {
    const auto& s = *peer->DBServer;
    lg_->Infof("upload certification files to (%s,%s)", s.Host, s.User);
    if (Error e = peer->UploadCA(ctx, *dir)) {
      lg_->Errorf("upload to (%s,%s)d: %s", s.Host, s.User, e.Message());
      return setErr(e);
    }
  }
  lg_->Info("certification files setup success");
}

namespace {

// The two scripts of one database user's key pair, client configuration and hosts lines.
Error GenSSHKey(const Context& ctx, clusterinfo::Instance& inst,
                const std::vector<clusterinfo::InstancePtr>& all, const std::string& cluster) {
  // Each cluster's lines carry its name before the marker, so an install replaces only its
  // own cluster's lines and leaves every other cluster's on the host.
  const std::string tag = Sprintf("# cluster=%s  ", cluster);
  std::string client, hosts;
  std::string drop =
      Sprintf(" -e '/  %s%s$/d'", taskv2::RegexEscape(tag), taskv2::RegexEscape(kMarker));
  for (const auto& other : all) {
    auto name = other->GetHostname(ctx);
    if (!name) return name.error();
    const auto& s = *other->DBServer;
    if (Error e = checkHostName(*name, s.Host)) return e;
    client += Sprintf(
        "\nHost %[1]s\n    HostName %[1]s\n    IdentityFile ~/.ssh/halyx_ed25519\n    User "
        "%[2]s\nHost %[3]s\n    HostName %[3]s\n    IdentityFile ~/.ssh/halyx_ed25519\n    User "
        "%[2]s",
        *name, s.User, s.Host);
    const std::string line = Sprintf("%s  %s  ", s.Host, *name);
    hosts += Sprintf("%s%s%s%s", hosts.empty() ? "" : "\n", line, tag, kMarker);
    // A line an install before cluster tags wrote for this very host gives way to ours.
    drop += Sprintf(" -e '/^%s%s$/d'", taskv2::RegexEscape(line), taskv2::RegexEscape(kMarker));
  }
  // A key pair left by an earlier install is replaced: ssh-keygen would otherwise stop and
  // ask whether to overwrite it. The here-documents are quoted, so nothing in them expands.
  std::string user_script =
      "#!/usr/bin/env bash\nset -e\nunset LD_LIBRARY_PATH\n"
      "[ ! -d ~/.ssh ] && mkdir ~/.ssh && chmod 700 ~/.ssh;\n"
      "rm -f ~/.ssh/halyx_ed25519 ~/.ssh/halyx_ed25519.pub\n"
      "ssh-keygen -q -t ed25519 -f ~/.ssh/halyx_ed25519 -N '' </dev/null >/dev/null\n"
      "[ ! -f ~/.ssh/config ] && touch ~/.ssh/config && chmod 600 ~/.ssh/config\n"
      "cat >> ~/.ssh/config << 'EOF'\nHost *\n    StrictHostKeyChecking accept-new" +
      client + "\nEOF\n";
  if (auto r = inst.ExecScript(ctx, inst.DBServer->User, user_script); r.err) return r.err;
  // Only marked lines are added, so the removal of this cluster's marked lines leaves the
  // file as it was before its install; a last line without its line break gets one first.
  // set -e: a failed removal must not append a second block. Two logic nodes of one host
  // rewrite the file one after the other, under the lock of the shared host files.
  std::string hosts_script = Sprintf(
      "#!/usr/bin/env bash\nset -e\nsed -i%[1]s /etc/hosts\n"
      "[ -s /etc/hosts ] && [ -n \"$(tail -c 1 /etc/hosts)\" ] && echo >> /etc/hosts\n"
      "cat >> /etc/hosts << 'EOF'\n%[2]s\nEOF\n",
      drop, hosts);
  auto exec = inst.GetExecutor();
  std::unique_lock<std::mutex> lock =
      taskv2::HostLock(exec ? exec->GetHost() : inst.DBServer->Host);
  if (auto r = inst.ExecScript(ctx, "", hosts_script); r.err) return r.err;
  return {};
}

}  // namespace

Error LogicNodeInstaller::GenSSHKeyFile(const Context& ctx, const std::string& local_dir) {
  auto& inst = Node->DBInst;
  if (!inst) return {};
  if (Error e = GenSSHKey(ctx, *inst, Cinfo->Instances, Cinfo->Global->ClusterName)) return e;
  auto exec = inst->GetExecutor();
  if (!exec) return Error::New(Sprintf("no executor for %s", Node->Host));
  auto home = homedir::GetUserHome(ctx, *exec, inst->DBServer->User);
  if (!home) return home.error();
  return inst->Download(ctx, *home + "/.ssh/halyx_ed25519.pub",
                        local_dir + "/" + Node->Host + inst->DBServer->User + ".pub", false);
}

void Installer::BuildSSHTrust(const Context& ctx) {
  if (err_) return;
  if (Opt->SkipCreateUser) {
    lg_->Warn("skip create ssh trust due to skip create user, please make it by yourself");
    return;
  }
  timer::Stage stage(timer_, "BuildSSHTrust");
  lg_->Info("start build ssh trust ...");
  auto tmp = file::TempDir();
  if (!tmp) {
    lg_->Errorf("create tmp dir: %s", tmp.error().Message());
    return;
  }
  struct Remove {
    std::string p;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } remove{*tmp};
  const std::string dir = *tmp;
  std::vector<LogicNodeInstallerPtr> nodes;
  for (const auto& n : logicNodes_) {
    if (n->Node->DBInst) nodes.push_back(n);
  }
  {
    auto group = parallelizer::NewGroup();
    Error e;
    for (const auto& n : nodes) {
      e = group->Add([n, dir, ctx] { return n->GenSSHKeyFile(ctx, dir); });
      if (e) break;
    }
    if (!e) e = group->Wait(parallelizer::WithContext(ctx));
    (void)group->Wait(parallelizer::WithWaitAll());  // e is the answer
    if (e) {
      lg_->Errorf("generate ssh key file: %s", e.Message());
      return;
    }
  }
  const std::string keys = dir + "/authorized_keys";
  {
    int fd = ::open(keys.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      lg_->Errorf("create local authorized_keys file: %s", std::strerror(errno));
      return;
    }
    std::string all;
    for (const auto& n : nodes) {
      std::string pub = dir + "/" + n->Node->Host + n->Node->DBInst->DBServer->User + ".pub";
      if (!file::IsExist(pub)) {
        lg_->Warnf("not found local ssh pub file: %s", pub);
        continue;
      }
      auto content = file::ReadContent(pub);
      if (!content) {
        lg_->Errorf("read ssh pub file content: %s", content.error().Message());
        continue;
      }
      all += *content + "\n";
    }
    bool ok = ::write(fd, all.data(), all.size()) == static_cast<ssize_t>(all.size());
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok) {
      lg_->Errorf("create local authorized_keys file: %s", std::strerror(errno));
      return;
    }
  }
  {
    auto group = parallelizer::NewGroup();
    Error e;
    for (const auto& n : nodes) {
      e = group->Add([n, keys, ctx]() -> Error {
        auto& inst = n->Node->DBInst;
        const auto& s = *inst->DBServer;
        auto exec = inst->GetExecutor();
        if (!exec) return Error::New(Sprintf("no executor for %s", s.Host));
        auto home = homedir::GetUserHome(ctx, *exec, s.User);
        if (!home) return home.error();
        std::string target = *home + "/.ssh/authorized_keys";
        if (Error e = inst->Upload(ctx, keys, target)) return e;
        return inst
            ->Execute(ctx, Sprintf("chown %[1]s:%[2]s %[3]s && chmod 600 %[3]s",
                                   executor::ShellQuote(s.User), executor::ShellQuote(s.Group),
                                   executor::ShellQuote(target)))
            .err;
      });
      if (e) break;
    }
    if (!e) e = group->Wait(parallelizer::WithContext(ctx));
    (void)group->Wait(parallelizer::WithWaitAll());  // e is the answer
    if (e) {
      lg_->Errorf("upload authorized_keys: %s", e.Message());
      return;
    }
  }
  sshTrustOK_ = true;
  lg_->Info("ssh trust build success");
}

}  // namespace halyx::install
