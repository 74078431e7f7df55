// Certificates of a new cluster and SSH trust between its database users.

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal/errx/gofmt.h"
#include "internal/executor/shell.h"
#include "internal/metadata/metadata.h"
#include "internal/parallelizer/parallelizer.h"
#include "internal/task/taskv2/system.h"
#include "internal/util/file/file.h"
#include "internal/util/homedir/homedir.h"
#include "internal/util/strings/strings.h"
#include "internal/util/util.h"
#include "pkg/install/installer.h"

namespace halyx::install {

namespace {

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

// The files of the user's home that a script's output names after `word` ("made", "missing").
// The login shell's start-up files may print lines of their own: only the names of the SSH
// files the scripts make are taken, since the rollback removes what is listed here.
std::vector<std::string> ListedFiles(const std::string& output, const std::string& word) {
  std::vector<std::string> out;
  for (const auto& line : strings::SplitLinesAll(output)) {
    if (!line.starts_with(word + " ")) continue;
    std::string name = line.substr(word.size() + 1);
    if (metadata::IsHomeFile(name) && (name == ".ssh" || name.starts_with(".ssh/"))) {
      out.push_back(std::move(name));
    }
  }
  return out;
}

// What a trust script makes in the user's home when it is missing: the shell test that finds
// it so, the files it then makes, and the commands that make them, one a line, so that a
// failed one stops the script before it names the files.
struct HomeMake {
  std::string missing;
  std::vector<std::string> files;
  std::string make;
};

HomeMake SSHDir() { return {"[ ! -d ~/.ssh ]", {".ssh"}, "mkdir ~/.ssh\nchmod 700 ~/.ssh"}; }

// `makes` run as the user of `inst` (the node on `host`), then `tail`. With a recorder, a look
// runs first, and the files it finds missing are recorded as intents before the script makes
// them; once it answered, what it made is recorded and the intents dropped. An answer that
// failed may have been lost after the change: the files the look found missing then count as
// made too. `made`: what counts as made. The script's error comes first, then the record's.
Error MakeInHome(const Context& ctx, clusterinfo::Instance& inst, ChangeRecorder* recorder,
                 const std::string& host, const std::vector<HomeMake>& makes,
                 const std::string& tail, std::vector<std::string>& made) {
  const std::string& user = inst.DBServer->User;
  std::vector<std::string> missing;
  if (recorder) {
    std::string look = "#!/usr/bin/env bash\n";
    for (const HomeMake& m : makes) {
      look += "if " + m.missing + "; then";
      for (const auto& f : m.files) look += " echo " + executor::ShellQuote("missing " + f) + ";";
      look += " fi\n";
    }
    auto r = inst.ExecScript(ctx, user, look);
    if (r.err) return Wrap(r.err, Sprintf("look for the ssh files of %s", user));
    missing = ListedFiles(r.output, "missing");
    if (Error e = recorder->TryIntendHomeFiles(host, user, missing)) return e;
  }
  std::string script = "#!/usr/bin/env bash\nset -e\nunset LD_LIBRARY_PATH\n";
  for (const HomeMake& m : makes) {
    script += "if " + m.missing + "; then\n" + m.make + "\n";
    for (const auto& f : m.files) script += "echo " + executor::ShellQuote("made " + f) + "\n";
    script += "fi\n";
  }
  auto r = inst.ExecScript(ctx, user, script + tail);
  made = ListedFiles(r.output, "made");
  if (r.err) {
    for (const auto& f : missing) {
      if (std::find(made.begin(), made.end(), f) == made.end()) made.push_back(f);
    }
  }
  Error unrecorded = recorder ? recorder->TryAddHomeFiles(host, user, made, missing) : Error();
  return r.err ? r.err : unrecorded;
}

// The two scripts of one database user's key pair, client configuration and hosts lines.
// `made`: the files the first one created in the user's home, recorded through `recorder`.
Error GenSSHKey(const Context& ctx, clusterinfo::Instance& inst,
                const std::vector<clusterinfo::InstancePtr>& all, const std::string& cluster,
                ChangeRecorder* recorder, const std::string& host, std::vector<std::string>& made) {
  // Each cluster's lines carry its name before the marker, so an install replaces only its
  // own cluster's lines and leaves every other cluster's on the host.
  std::string client = "Host *\n    StrictHostKeyChecking accept-new";
  std::vector<std::pair<std::string, std::string>> hosts;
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
    hosts.emplace_back(s.Host, *name);
  }
  // A key pair that is there (an earlier install's, which a cluster may still use) is kept;
  // half of one is replaced, since ssh-keygen would stop and ask whether to overwrite it.
  // The client configuration gets the cluster's block between its marked first and last
  // lines, an earlier block of the cluster taken out in the same rewrite; what else the file
  // holds stays. What the script creates it names, for the uninstall.
  const std::vector<HomeMake> makes = {
      SSHDir(),
      {"[ ! -f ~/.ssh/halyx_ed25519 ] || [ ! -f ~/.ssh/halyx_ed25519.pub ]",
       {".ssh/halyx_ed25519", ".ssh/halyx_ed25519.pub"},
       "rm -f ~/.ssh/halyx_ed25519 ~/.ssh/halyx_ed25519.pub\n"
       "ssh-keygen -q -t ed25519 -f ~/.ssh/halyx_ed25519 -N '' </dev/null >/dev/null"},
      {"[ ! -f ~/.ssh/config ]", {".ssh/config"}, "touch ~/.ssh/config\nchmod 600 ~/.ssh/config"}};
  if (Error e = MakeInHome(
          ctx, inst, recorder, host, makes,
          taskv2::SetSSHConfigBlockCmd("~/.ssh/config", cluster, strings::SplitLinesAll(client)) +
              "\n",
          made)) {
    return e;
  }
  // Only marked lines are added, so the removal of this cluster's marked lines leaves the
  // file as it was before its install; a last line without its line break gets one first.
  // One rewrite takes the cluster's earlier lines out and puts these in. Two logic nodes of
  // one host rewrite the file one after the other, under the lock of the shared host files.
  const std::string hosts_script =
      "#!/usr/bin/env bash\n" + taskv2::SetHostsLinesCmd(cluster, hosts) + "\n";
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
  std::vector<std::string> made;
  trustRan_ = true;
  Error err = GenSSHKey(ctx, *inst, Cinfo->Instances, Cinfo->Global->ClusterName, recorder_.get(),
                        Node->Host, made);
  trustMade_.insert(trustMade_.end(), made.begin(), made.end());
  if (err) return err;
  auto exec = inst->GetExecutor();
  if (!exec) return Error::New(Sprintf("no executor for %s", Node->Host));
  auto home = homedir::GetUserHome(ctx, *exec, inst->DBServer->User);
  if (!home) return home.error();
  return inst->Download(ctx, *home + "/.ssh/halyx_ed25519.pub",
                        local_dir + "/" + Node->Host + inst->DBServer->User + ".pub", false);
}

Error LogicNodeInstaller::AddAuthorizedKeys(const Context& ctx,
                                            const std::vector<std::string>& keys) {
  auto& inst = Node->DBInst;
  if (!inst) return {};
  const std::string& cluster = Cinfo->Global->ClusterName;
  // As the user, into the file the user has: what it holds stays, an earlier install's keys
  // of this cluster give way to these, each marked with the cluster.
  const std::string f = "~/.ssh/authorized_keys";
  std::vector<std::string> made;
  Error err = MakeInHome(
      ctx, *inst, recorder_.get(), Node->Host,
      {SSHDir(),
       {"[ ! -e " + f + " ]", {".ssh/authorized_keys"}, "touch " + f + "\nchmod 600 " + f}},
      taskv2::SetSSHKeysCmd(f, cluster, keys) + "\n", made);
  trustMade_.insert(trustMade_.end(), made.begin(), made.end());
  return err;
}

namespace {

// The key of one line of a public key file, without its comment: "<type> <base64>"; "" for
// a line that is not one, so that a host's odd answer writes nothing into another's file.
std::string PublicKey(const std::string& line) {
  auto f = strings::Fields(line);
  if (f.size() < 2) return "";
  auto only = [](const std::string& s, const char* extra) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [extra](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || std::strchr(extra, c) != nullptr;
    });
  };
  if (!only(f[0], "-@.") || !only(f[1], "+/=")) return "";
  return f[0] + " " + f[1];
}

}  // namespace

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
  std::vector<std::string> keys;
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
    for (const auto& line : strings::SplitLinesAll(*content)) {
      if (strings::TrimSpace(line).empty()) continue;
      if (std::string key = PublicKey(line); !key.empty()) {
        keys.push_back(key);
      } else {
        lg_->Warnf("not a public key in %s: %q", pub, line);
      }
    }
  }
  // Without a key the hosts' files would only lose the cluster's earlier keys.
  if (keys.empty()) {
    lg_->Error("no public key read, no ssh trust");
    return;
  }
  {
    auto group = parallelizer::NewGroup();
    Error e;
    for (const auto& n : nodes) {
      e = group->Add([n, &keys, ctx] { return n->AddAuthorizedKeys(ctx, keys); });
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
