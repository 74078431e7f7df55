// The installation package: found or downloaded, validated against its checksum files and
// the repository row, read for its version, copied to a private directory on every host.
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "hack/hack.h"
#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"
#include "internal/executor/shell.h"
#include "internal/i18n/i18n.h"
#include "internal/metadata/metadata.h"
#include "internal/parallelizer/parallelizer.h"
#include "internal/platform/distro.h"
#include "internal/signal/signal.h"
#include "internal/tui/tui.h"
#include "internal/util/archive.h"
#include "internal/util/download.h"
#include "internal/util/file/file.h"
#include "internal/util/strings/strings.h"
#include "internal/util/util.h"
#include "pkg/install/installer.h"

namespace halyx::install {

namespace {

// A cached package smaller than this many bytes is taken as a broken cache and downloaded again
// (see DownloadPkg).
constexpr int64_t kMinCacheSize = 10000000;

// What a package that cannot be had from a repository row leaves to do.
constexpr const char* kLocalPkg =
    "control.pkg names a local installation package on the service's machine instead";

// Only the last path component is kept, e.g. "/data/pkgs/pkg.tar.gz" gives "pkg.tar.gz"; used for
// the copy's name on the hosts and for the kernel's top directory.
std::string baseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// The last element of the URL's path as Go's path.Base gives it; 4008 for a text that is no
// URL.
errx::Result<std::string> urlBaseName(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0) return Error(errx::ErrInvalidURL.WithArgs(url));
  for (size_t i = 0; i < scheme; ++i) {
    char c = url[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return Error(errx::ErrInvalidURL.WithArgs(url));
    }
  }
  std::string rest = url.substr(scheme + 3);
  // Query and fragment are cut first so a '/' inside them is not taken for part of the path.
  size_t end = rest.find_first_of("?#");
  if (end != std::string::npos) rest = rest.substr(0, end);
  size_t slash = rest.find('/');
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  if (path.empty()) return std::string(".");
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return std::string("/");
  return path.substr(path.rfind('/') + 1);
}

// A local temporary directory removed on every way out.
struct LocalTemp {
  // An empty path means nothing to remove; the error_code overload keeps the destructor from
  // throwing when removal fails.
  std::string path;
  ~LocalTemp() {
    if (!path.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
};

}  // namespace

// Returns the cache path of the package. `fetched` becomes true only when this call downloaded the
// file; a reused cache leaves it false, which the installer relies on to know whether the file is
// its own.
errx::Result<std::string> DownloadPkg(const Context& ctx, const std::string& url, bool no_cache,
                                      logger::Logger& lg, bool* fetched) {
  if (fetched) *fetched = false;
  auto name = urlBaseName(url);
  if (!name) return name.error();
  // These names cannot serve as a file name under the cache directory.
  if (*name == "." || *name == "/" || *name == "..") {
    // No file name to keep the download under; the cache directory itself is never the
    // target.
    return Error(errx::ErrInvalidURL.WithArgs(url));
  }
  auto [cache, exists] = metadata::GetCache(*name);
  if (exists) {
    struct stat st {};
    if (::stat(cache.c_str(), &st) != 0) return file::MakeSysError("stat", cache, errno);
    // An undersized cache counts as absent, so the branch below downloads over the same path.
    if (st.st_size < kMinCacheSize) {
      lg.Info("bad local cache, try download again");
      exists = false;
    }
  }
  // `no_cache` forces a download even when a cache of full size is there.
  if (no_cache || !exists) {
    // The download lands under a temporary name and is renamed only when whole, so the
    // cache never holds part of a package.
    auto trigger = signal::NewTrigger([path = cache] {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    });
    signal::RegisterExitTrigger(trigger);
    Error e = util::DownloadFile(ctx, url, cache);
    // The trigger is taken off whether or not the download succeeded, so a later exit cannot
    // delete a completed package.
    signal::RemoveExitTrigger(trigger);
    if (e) return e;
    if (fetched) *fetched = true;
  } else {
    lg.Infof(i18n::T("use cache %s"), cache);
  }
  return cache;
}

// Extracts only version.cfg from the kernel archive into a throw-away directory and parses its
// three lines: "Vendor-Version[-...]", the number, and the commit id.
errx::Result<dbversion::VersionCfg> ReadVersionCfgFromKernelPackage(const std::string& kernel,
                                                                    int depth) {
  auto tmp = file::TempDir();
  if (!tmp) return tmp.error();
  LocalTemp guard{*tmp};
  logger::Debugf("parse version.cfg in temp dir: %s", *tmp);
  std::string member = "version.cfg";
  // At depth 1 the archive's files sit under one top directory, e.g.
  // "Vorelin-3.0.3-Debian12-64bit.tar.gz" gives the member
  // "Vorelin-3.0.3-Debian12-64bit/version.cfg".
  if (depth == 1) {
    std::string dir = baseName(kernel);
    // The top directory is the kernel file's name without its archive suffix, whichever of
    // the two kernel formats it is.
    for (std::string_view suffix : {".tar.gz", ".tar.bz2"}) {
      if (strings::HasSuffix(dir, suffix)) {
        dir.resize(dir.size() - suffix.size());
        break;
      }
    }
    member = dir + "/version.cfg";
  }
  if (Error e = util::Untar(kernel, *tmp, {member})) return e;
  auto content = file::ReadContent(*tmp + "/" + member);
  if (!content) return content.error();
  const std::string text = strings::TrimSpace(*content);
  const std::vector<std::string> lines = strings::SplitLinesAll(text);
  // After trimming, exactly three lines are required; any other count is an error that quotes the
  // whole text.
  if (lines.size() != 3) return Errorf("bad version.cfg content: %s", text);
  // The vendor is the text before the first dash and the version runs up to the second dash or to
  // the end: "Vorelin-3.0.3-x" gives "Vorelin" and "3.0.3", "Vorelin-3.0.3" also gives "3.0.3".
  size_t dash = lines[0].find('-');
  if (dash == std::string::npos) {
    return Errorf("bad db version format in version.cfg, content: %s", text);
  }
  dbversion::VersionCfg v;
  v.Vendor = lines[0].substr(0, dash);
  size_t dash2 = lines[0].find('-', dash + 1);
  v.Version =
      lines[0].substr(dash + 1, dash2 == std::string::npos ? std::string::npos : dash2 - dash - 1);
  v.Number = lines[1];
  v.CommitID = lines[2];
  return v;
}

// Unpacks the whole package, checks each archive that has a checksum beside it, finds the kernel
// archive and reads its version. `*bad` is set only when the file itself is at fault (truncated
// archive, checksum mismatch, no kernel); failures of this machine leave it false.
errx::Result<PkgInfo> ValidatePkg(const std::string& path, logger::Logger& lg, bool* bad) {
  bool ignored = false;
  // Callers may pass null; the flag is then written to a local.
  if (!bad) bad = &ignored;
  *bad = false;
  auto tmp = file::TempDir();
  if (!tmp) return tmp.error();
  LocalTemp guard{*tmp};
  logger::Debugf("validate packages in temp dir: %s", *tmp);
  if (Error e = util::Untar(path, *tmp)) {
    // A truncated archive shows up as an unexpected end of file and is reported as a bad package.
    if (errx::Is(e, util::ErrUnexpectedEOF())) {
      *bad = true;
      return Errorf("bad package file, please remove it and reinstall\npackage filepath: %s", path);
    }
    return e;
  }
  auto top = file::ListDir(*tmp);
  if (!top) return top.error();
  std::string dir = *tmp;
  PkgInfo info;
  // A single top-level entry that is a directory is descended into, and depth 1 tells later
  // readers of the kernel archive where its files lie.
  if (top->size() == 1 && file::IsDir(*tmp + "/" + (*top)[0])) {
    dir = *tmp + "/" + (*top)[0];
    info.depth = 1;
  }
  auto entries = file::ListDir(dir);
  if (!entries) return entries.error();
  std::map<std::string, std::vector<std::string>> stems;
  std::string kernel;
  for (const std::string& name : *entries) {
    std::string ending;
    // At most one of these endings can match a name, so `ending` is that one or empty.
    for (std::string_view e : {".sha256", ".tar.gz", ".tar.bz2"}) {
      if (strings::HasSuffix(name, e)) ending = e;
    }
    if (ending.empty()) continue;
    if (strings::HasSuffix(name, "-om.tar.gz")) info.omPkgName = name;
    if (strings::HasSuffix(name, "-cm.tar.gz")) info.cmPkgName = name;
    // The kernel is a .tar.gz whose name contains "-64bit.tar." or any .tar.bz2; when several
    // match, the last one listed wins.
    if ((ending == ".tar.gz" && name.find("-64bit.tar.") != std::string::npos) ||
        ending == ".tar.bz2") {
      kernel = name;
    }
    // Entries are grouped by name minus ending, so "k-64bit.sha256" pairs with "k-64bit.tar.gz"
    // under the stem "k-64bit"; a checksum named "k-64bit.tar.gz.sha256" would fall under a
    // different stem.
    stems[name.substr(0, name.size() - ending.size())].push_back(ending);
  }
  for (const auto& [stem, endings] : stems) {
    bool has_sum = std::find(endings.begin(), endings.end(), ".sha256") != endings.end();
    if (!has_sum) {
      lg.Debugf("vendor does not provide sha256 file for %s, skip validate", stem);
      continue;
    }
    std::string data_ending;
    // The first ending that is not ".sha256" names the file the checksum covers.
    for (const std::string& e : endings) {
      if (e != ".sha256") {
        data_ending = e;
        break;
      }
    }
    if (data_ending.empty()) {
      // A checksum without its package: nothing to check it against.
      lg.Warnf("sha256 file %s.sha256 has no package beside it, skip validate", stem);
      continue;
    }
    std::string data = dir + "/" + stem + data_ending;
    auto actual = util::CalcFileSha256(data);
    if (!actual) return Wrap(actual.error(), Sprintf("calculate %s sha256", stem));
    auto content = file::ReadContent(dir + "/" + stem + ".sha256");
    if (!content) return Wrap(content.error(), Sprintf("read %s", stem + ".sha256"));
    // The first word: "DIGEST  NAME" as sha256sum writes it, or the digest alone.
    const std::vector<std::string> words = strings::Fields(*content);
    const std::string expect = words.empty() ? "" : words[0];
    // A mismatch marks the package bad, so a file this install downloaded is removed by
    // ValidatePackage.
    if (expect != *actual) {
      lg.Infof("file %s sha256\nexpect: %s\nactual:%s", stem, expect, *actual);
      *bad = true;
      return Errorf("file %s sha256 invalid, maybe this is a bad package", stem);
    }
  }
  // Checked only after every checksum passed; a package without a kernel counts as bad.
  if (kernel.empty()) {
    *bad = true;
    return Error::New("not found kernel package from installation package");
  }
  lg.Infof("parsed kernel package name: %s", kernel);
  auto v = ReadVersionCfgFromKernelPackage(dir + "/" + kernel, info.depth);
  if (!v) return v.error();
  info.kernelPkgName = kernel;
  info.versionCfg = *v;
  return info;
}

// Each stage returns at once when an earlier one set err_. With no path given, the first
// instance's distribution is asked for a package URL; a URL is downloaded into the cache; whatever
// remains must be an existing local file.
void Installer::PreparePackage(const Context& ctx) {
  if (err_) return;
  timer::Stage stage(timer_, "PreparePackage");
  lg_->Info("start prepare installation package ...");
  if (Opt->PkgPath.empty()) {
    // Without the distribution check there is no distribution to ask, so a package must be named.
    if (Opt->SkipCheckDistro) return setErr(errx::ErrPackageRequiredWhenSkipDistro);
    if (Cinfo->Instances.empty()) return setErr(Error::New("no database instance"));
    auto d = Cinfo->Instances[0]->GetDistro(ctx);
    if (!d) return setErr(d.error());
    auto p = d->GetInstallPkg(Opt->PkgVersion);
    if (!p) {
      return setErr(Wrap(p.error(), Sprintf("no installation package is known for %s (%s)",
                                            Cinfo->Instances[0]->DBServer->Host, kLocalPkg)));
    }
    lg_->Infof(i18n::T("no package specified, use online package: %s"), p->URL);
    Opt->PkgPath = p->URL;
    // Kept so ValidatePackage can compare the package's MD5 with the repository row.
    pkg_ = *p;
  }
  // Any path starting with "http" (https included) is treated as a URL.
  if (Opt->PkgPath.rfind("http", 0) == 0) {
    bool fetched = false;
    auto local = DownloadPkg(ctx, Opt->PkgPath, Opt->NoCache, *lg_, &fetched);
    if (!local) {
      return setErr(Wrap(local.error(),
                         Sprintf("no installation package could be downloaded (%s)", kLocalPkg)));
    }
    // From here on PkgPath is the local file that later stages read and distribute.
    Opt->PkgPath = *local;
    // A cache file this install reused may be another install's, being distributed now.
    if (fetched) downloaded_ = *local;
  }
  if (!file::IsExist(Opt->PkgPath)) {
    return setErr(errx::ErrFileNotExist.WithArgs(Opt->PkgPath));
  }
  lg_->Info("installation package is ready");
}

// Must run before DistributePackage, which hands the names, version and depth set here to every
// node.
void Installer::ValidatePackage(const Context&) {
  if (err_) return;
  timer::Stage stage(timer_, "ValidatePackage");
  lg_->Info("start validate installation package ...");
  // A download of this install's own that is bad would be reused by the next install: it
  // goes. A failure of this machine's (temporary space, say) says nothing about the file.
  auto refuse = [this](const Error& e, bool bad) {
    // Only a file judged bad and downloaded by this install is deleted; caches reused from earlier
    // installs are left alone.
    if (bad && !downloaded_.empty()) {
      std::error_code ec;
      if (std::filesystem::remove(downloaded_, ec))
        lg_->Warnf("removed bad download %s", downloaded_);
    }
    setErr(e);
  };
  // The MD5 check applies only to a package taken from a repository row that carries one.
  if (pkg_ && !pkg_->MD5.empty()) {
    auto md5 = file::CalcMD5(Opt->PkgPath);
    if (!md5) {
      return refuse(Wrap(md5.error(), Sprintf("calculate md5 value of %s", Opt->PkgPath)), false);
    }
    if (*md5 != pkg_->MD5) return refuse(Error::New("bad package, wrong md5 value"), true);
  }
  bool bad = false;
  auto info = ValidatePkg(Opt->PkgPath, *lg_, &bad);
  if (!info) return refuse(info.error(), bad);
  kernelPkgName_ = info->kernelPkgName;
  omPkgName_ = info->omPkgName;
  cmPkgName_ = info->cmPkgName;
  versionCfg_ = info->versionCfg;
  pkgDepth_ = info->depth;
  (void)metadata::SaveVersion(Cinfo->Global->ClusterName, versionCfg_);
  lg_->Infof("db product: %s, version: %s, number: %s, commit_id: %s", versionCfg_.Vendor,
             versionCfg_.Version, versionCfg_.Number, versionCfg_.CommitID);
  if (versionCfg_.IsPreview()) {
    lg_->Warnf(i18n::T("WARNING: %s is PREVIEW version. It should NOT be used in a production "
                       "environment."),
               versionCfg_.Version);
  }
  lg_->Info("validate installation package success");
}

// Returns an empty optional when CM can be installed, otherwise the reason it cannot. Vendor
// "Zyndar" always passes; below 3.0.0 never; below 3.1.0 at least three instances are needed
// (3.0.3 with two gives the warning); from 3.1.0 at least two. A version that cannot be compared
// is an error.
errx::Result<std::optional<std::string>> CMSupportedWarning(const dbversion::VersionCfg& v,
                                                            size_t db_count) {
  if (v.Vendor == "Zyndar") return std::optional<std::string>();
  auto below300 = v.LessThan("3.0.0");
  if (!below300) return below300.error();
  if (*below300)
    return std::optional<std::string>("db version is lower than 3.0.0, not support cm");
  auto below310 = v.LessThan("3.1.0");
  if (!below310) return below310.error();
  if (*below310 && db_count < 3) {
    return std::optional<std::string>(
        Sprintf("install cm required at least 3 instances for vorelin %s, skip", v.Version));
  }
  if (!*below310 && db_count <= 1) {
    return std::optional<std::string>(
        Sprintf("install cm required at least 2 instances for vorelin %s, skip", v.Version));
  }
  return std::optional<std::string>();
}

void Installer::CompleteConfig() {
  if (err_) return;
  timer::Stage stage(timer_, "CompleteConfig");
  lg_->Info("start complete the configuration ...");
  if (Opt->InstallCm) {
    auto warn = CMSupportedWarning(versionCfg_, Cinfo->Instances.size());
    if (!warn) return setErr(warn.error());
    bool on = !warn->has_value();
    if (!on) lg_->Warn(**warn);
    // Written in both cases, so the configuration saved later says whether CM is installed.
    Cinfo->Global->EnableCM = on;
    // Interactively the user may abort rather than go on without CM; with AssumeYes the install
    // simply continues.
    if (!on && !Opt->AssumeYes) {
      auto [no, answer] =
          tui::PromptForConfirmNo("Do you want to continue install db cluster without cm?[Y/N]");
      if (no) return setErr(errx::ErrAbortedByUser);
    }
  }
  // Asked for only when not configured, and then copied to every instance so they agree.
  if (Cinfo->Global->DBPassword.empty()) {
    auto pw = requestDBPassword(3);
    if (!pw) return setErr(pw.error());
    Cinfo->Global->DBPassword = *pw;
    for (const auto& inst : Cinfo->Instances) inst->DBPassword = *pw;
  }
  lg_->Info("complete the configuration success");
}

void Installer::SaveConfig() {
  if (err_) return;
  if (Error e = Cinfo->SaveConfig()) {
    lg_->Errorf("save config failed: %s", e.Message());
    setErr(e);
    return;
  }
  // No host is changed before the record can be written.
  if (recorder_) {
    // Failing here stops every later stage before any host changes.
    if (Error e = recorder_->TrySave()) setErr(e);
  }
}

// Runs one job per host: make a temporary directory there, record it, restrict it, copy the
// package in, then give each logic node on that host the remote path and the package facts from
// ValidatePackage.
void Installer::DistributePackage(const Context& ctx) {
  if (err_) return;
  timer::Stage stage(timer_, "DistributePackage");
  lg_->Info("start distribute installation package ...");
  auto group = parallelizer::NewGroup();
  const std::string local = Opt->PkgPath;
  const std::string base = baseName(local);
  for (const auto& [host, node] : Cinfo->NodeMap) {
    // The host's logic nodes are gathered before the job starts, and the job gets its own copy of
    // the list.
    std::vector<LogicNodeInstallerPtr> mine;
    for (const auto& n : logicNodes_) {
      if (n->Node->Host == host) mine.push_back(n);
    }
    Error add = group->Add([this, node = node, mine, local, base, ctx]() -> Error {
      auto exec = node->GetExecutor();
      if (!exec) return exec.error();
      auto dir = (*exec)->MakeTempDir(ctx);
      if (!dir) return dir.error();
      {
        // Jobs run in parallel, so the shared directory map is written under tmp_mu_.
        std::lock_guard lock(tmp_mu_);
        tmpDirMap_[node->ID] = *dir;
      }
      // Recorded before anything lands there: an install cut short leaves the package on
      // the host, and the uninstall removes what the record names.
      if (Error e = metadata::AddStagingDir(Cinfo->Global->ClusterName, node->Host, *dir)) {
        return Wrap(e, "record staging directory");
      }
      std::string remote = *dir + "/" + base;
      // Until it is unpacked the package is the connection user's alone: the directory is
      // closed before the copy arrives, the copy after.
      auto r = (*exec)->Exec(ctx, "chmod 700 " + executor::ShellQuote(*dir));
      if (r.err) return r.err;
      if (Error e = (*exec)->Transfer(ctx, local, remote, true)) return e;
      r = (*exec)->Exec(ctx, "chmod 600 " + executor::ShellQuote(remote));
      if (r.err) return r.err;
      for (const auto& n : mine) {
        n->SetPkgPath(remote);
        n->SetKernelPkgName(kernelPkgName_);
        n->SetVersionCfg(versionCfg_);
        n->SetPkgDepth(pkgDepth_);
        n->SetInnerPkgNames(omPkgName_, cmPkgName_);
      }
      return {};
    });
    if (add) return setErr(Wrap(add, "distribute package"));
  }
  // Every job is waited for: they write this installer's map and nodes.
  Error e = group->Wait(parallelizer::WithContext(ctx));
  (void)group->Wait(parallelizer::WithWaitAll());  // e is the answer
  if (e) return setErr(Wrap(e, "distribute package"));
  lg_->Info("distrubite packages success");
}

// Takes a snapshot of the recorded directories; hosts without one are skipped. Every failure is
// logged as a warning and none is returned, so cleanup never fails the caller.
void Installer::ClearTempDir() {
  lg_->Info("clear temp dirs ...");
  auto group = parallelizer::NewGroup();
  auto dirs = TmpDirs();
  auto lg = lg_;
  const std::string cluster = Cinfo->Global->ClusterName;
  for (const auto& [host, node] : Cinfo->NodeMap) {
    auto it = dirs.find(node->ID);
    if (it == dirs.end()) continue;
    Error add = group->Add([node = node, dir = it->second, lg, cluster]() -> Error {
      auto exec = node->GetExecutor();
      // `e` starts as the executor's error and becomes the removal's result when an executor was
      // obtained.
      Error e = exec.error();
      if (exec) {
        e = (*exec)->Exec(Context::Background(), "rm -rf " + executor::ShellQuote(dir)).err;
      }
      // Kept in the record while the directory may still be there.
      if (!e) e = metadata::RemoveStagingDir(cluster, node->Host);
      if (e) lg->Warnf("clear tempdir: %s", e.Message());
      return {};
    });
    if (add) {
      lg_->Warnf("clear tempdir: %s", add.Message());
      // No more jobs are added after a failed Add, but the ones already added are still waited for
      // below.
      break;
    }
  }
  (void)group->Wait(
      parallelizer::WithWaitAll());  // the jobs log their own failures and return none
  lg_->Info("clear temp dirs success");
}

// Applies only when CM is enabled with exactly two CM servers. Without a console (assume_yes or
// service mode) a gateway IP must already be configured; otherwise the four settings are shown,
// the gateway is asked for if missing, and the user may change any of them before all four are
// written back.
Error ComfirmCMConf(v1::Config& cfg, bool assume_yes) {
  if (!cfg.Global || !cfg.Global->EnableCM || cfg.CMServers.size() != 2) return {};
  auto& opt = cfg.Global->CMOption;
  // Created so the writes at the end always have a target.
  if (!opt) opt = std::make_shared<v1::CMOption>();
  if (assume_yes || hack::DaemonMode) {
    if (opt->CmServerConf.count("third_party_gateway_ip") == 0) return errx::ErrGatewayIPRequired;
    return {};
  }
  auto get = [&](const std::string& k, const std::string& def) {
    auto it = opt->CmServerConf.find(k);
    return it == opt->CmServerConf.end() ? def : it->second;
  };
  std::string vip = opt->DBServiceVIP;
  std::string gw = get("third_party_gateway_ip", "");
  // Unset options show and are saved with these defaults.
  std::string failover = get("cms_enable_failover_on2nodes", "True");
  std::string recovery = get("cms_enable_db_crash_recovery", "False");
  tui::StdConsole()->Out(
      Sprintf("\nThe cluster will contains 2 cm nodes, so please confirm following cms configs:\n- "
              "(Optional) db_service_vip=%q\n- (Required) third_party_gateway_ip=%q\n- (Optional) "
              "cms_enable_failover_on2nodes=%q\n- (Optional) cms_enable_db_crash_recovery=%q\n",
              vip, gw, failover, recovery));
  if (gw.empty()) {
    auto ip = tui::PromptForIPv4(
        "The 'third_party_gateway_ip' is not configed\nPlease enter (IPv4 only):");
    if (!ip) return ip.error();
    gw = *ip;
  }
  auto show = [&] {
    tui::StdConsole()->Out(
        Sprintf("\nNow, these configs are:\n- db_service_vip=%q\n- third_party_gateway_ip=%q\n- "
                "cms_enable_failover_on2nodes=%q\n- cms_enable_db_crash_recovery=%q\n",
                vip, gw, failover, recovery));
  };
  show();
  const std::vector<std::string> names = {"db_service_vip", "third_party_gateway_ip",
                                          "cms_enable_failover_on2nodes",
                                          "cms_enable_db_crash_recovery"};
  // The loop repeats until the user declines to change anything more.
  while (tui::PromptForConfirmYes("Do you want to modify them?[Y/N]").first) {
    auto which = tui::PromptForChoice(names, "Please select one:");
    if (!which) return which.error();
    // Starts as a success so the check after the branches applies to whichever prompt ran.
    errx::Result<std::string> v = std::string();
    if (*which == names[0]) {
      v = tui::PromptForIPv4("Please enter virtual ip (IPv4 only):");
      if (v) vip = *v;
    } else if (*which == names[1]) {
      v = tui::PromptForIPv4("Please enter third_party_gateway_ip (IPv4 only):");
      if (v) gw = *v;
    } else if (*which == names[2]) {
      v = tui::PromptForChoice({"True", "False"},
                               "Please choose for 'cms_enable_failover_on2nodes':");
      if (v) failover = *v;
    } else {
      v = tui::PromptForChoice({"True", "False"},
                               "Please choose for 'cms_enable_db_crash_recovery':");
      if (v) recovery = *v;
    }
    if (!v) return v.error();
    show();
  }
  // Values are written back only after the loop, so an error from a prompt leaves the stored
  // options as they were.
  opt->DBServiceVIP = vip;
  opt->CmServerConf["third_party_gateway_ip"] = gw;
  opt->CmServerConf["cms_enable_failover_on2nodes"] = failover;
  opt->CmServerConf["cms_enable_db_crash_recovery"] = recovery;
  return {};
}

// Each attempt asks twice and returns on a match; an empty first entry or a mismatch uses up the
// attempt, so with 3 the third failure ends in an error.
errx::Result<std::string> requestDBPassword(int attempts) {
  // The service has no console: asking would read nothing three times over.
  if (hack::DaemonMode) {
    return Error::New("db password is not set, and it cannot be asked for in service mode");
  }
  for (int i = 0; i < attempts; ++i) {
    std::string pw =
        tui::PromptForPassword(true, 1, "Please enter db password (8~16 characters): ");
    if (pw.empty()) continue;
    std::string again = tui::PromptForPassword(false, 1, "Retype db password: ");
    if (again == pw) return pw;
    tui::PrintErrorPrompt(Error(errx::ErrPasswordMismatch).Message());
  }
  return Error::New("maximum retries was exceeded");
}

// Returns true and logs the kernel.sem advice for `host` only when the error text mentions
// semaphores that could not be created.
bool AdviseSemaphores(const Error& err, const std::string& host, logger::Logger& lg) {
  if (!err || err.Message().find("could not create semaphores") == std::string::npos) return false;
  lg.Warnf(
      "\n[Notice for %s]\nCould not create semaphores, HALYX suggest to modify this system "
      "parameter:\n(Append if not exist or update in /etc/sysctl.conf)\n\n\tkernel.sem = 250 "
      "6400000 1000 25600\n",
      host);
  return true;
}

// Once the semaphore advice is logged the host's text is replaced by a short message; any other
// error passes through unchanged.
Error ConvertSetupHostError(const Error& err, const std::string& host, logger::Logger& lg) {
  if (AdviseSemaphores(err, host, lg)) {
    return Error::New("could not create semaphores when initial db");
  }
  return err;
}

// Logs a suggestion when the error names the missing EVP_KDF_ctrl symbol, but always returns the
// original error so its text stays in the message.
Error ConvertSetupPkgError(const Error& err, logger::Logger& lg) {
  if (err && err.Message().find("undefined symbol: EVP_KDF_ctrl") != std::string::npos) {
    lg.Warnf(
        "initial db failed:\nError:\n%s\n\nSuggestion:\n- Maybe you should use [openEuler] "
        "package to deploy.\n",
        err.Message());
  }
  return err;
}

}  // namespace halyx::install
