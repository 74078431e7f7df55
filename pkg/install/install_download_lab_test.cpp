// Installs whose package comes from a repository row over HTTP, and packages that must be
// refused before any host is touched.
//
// The repository rows point at a small HTTP server of the test's own, bound to the lab
// bridge address, so the downloads never leave the lab's namespaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "internal/clusterinfo/state.h"
#include "internal/errx/gofmt.h"
#include "internal/initialize/load_platform.h"
#include "internal/util/file/file.h"
#include "pkg/install/install_lab_test.h"

namespace halyx::install::labtest {
namespace {

// An HTTP/1.1 server on the lab bridge: one request per connection, files from a map.
class RepoServer {
 public:
  struct File {
    std::string body;
    bool cut = false;  // promise the whole length, send half, hang up
  };

  explicit RepoServer(const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    base_ = "http://" + address + ":" + std::to_string(ntohs(addr.sin_port));
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~RepoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
  }

  std::string Put(const std::string& path, File f) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(f);
    return base_ + path;
  }
  std::string URL(const std::string& path) const { return base_ + path; }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }

 private:
  static void Send(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  void Accept() {
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // Served inline: the installs fetch one file at a time.
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      size_t sp1 = req.find(' ');
      size_t sp2 = sp1 == std::string::npos ? sp1 : req.find(' ', sp1 + 1);
      std::string path = sp2 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      std::optional<File> f;
      {
        std::lock_guard lock(mu_);
        ++hits_[path];
        if (auto it = files_.find(path); it != files_.end()) f = it->second;
      }
      if (!f) {
        Send(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      } else {
        Send(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(f->body.size()) +
                    "\r\nConnection: close\r\n\r\n");
        Send(c, std::string_view(f->body).substr(0, f->cut ? f->body.size() / 2 : f->body.size()));
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  std::string base_;
  std::thread acceptor_;
  std::mutex mu_;
  std::map<std::string, File> files_;
  std::map<std::string, int> hits_;
};

std::string MD5Of(const std::string& path) {
  auto m = file::CalcMD5(path);
  EXPECT_OK(m);
  return m.ok() ? *m : "";
}

class DownloadLabTest : public InstallLabTest {
 protected:
  // Runs `fn` in a child process and gives back the text it returned ("crashed" when it did
  // not return). The product's connection pool keeps I/O threads: a fork taken after the
  // parent used it would inherit connections whose threads are gone, so the parent never
  // talks to the hosts through the product itself.
  static std::string InChild(const std::function<std::string()>& fn) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      std::string out = fn();
      for (size_t off = 0; off < out.size();) {
        ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "crashed";
  }

  // Builds an installer of `p` for repository `version` in a child process, as a package
  // step alone sees it (no host check, no questions), and gives back what `steps` return.
  static std::string PackageSteps(const Plan& p, const char* version,
                                  const std::function<std::string(Installer&, Option&)>& steps) {
    return InChild([&] {
      v1::Config cfg = Config(p);
      auto opt = std::make_shared<Option>();
      opt->AssumeYes = true;
      opt->SkipCheckOS = true;
      opt->PkgVersion = version;
      auto in = NewInstaller(&cfg, opt, nullptr);
      if (!in) return in.error().Message();
      return steps(**in, *opt);
    });
  }

  // Repository versions: each points at one served file.
  static constexpr const char* kGood = "3.1.0";         // the package, with its md5
  static constexpr const char* kNoMD5 = "7.0.1";        // the package, no md5 given
  static constexpr const char* kWrongMD5 = "7.0.2";     // the package, another md5
  static constexpr const char* kCut = "7.0.3";          // the body ends half way
  static constexpr const char* kBadSumNoMD5 = "7.0.4";  // a bad-sha256 package, no md5
  static constexpr const char* kMissing = "7.0.5";      // a 404
  static constexpr const char* kFresh = "7.0.6";        // the package, with its md5

  static void SetUpTestSuite() {
    InstallLabTest::SetUpTestSuite();
    if (Current().DirectCount() < 4) return;
    server_ = new RepoServer(Current().lab_address);
    std::string good = Mkpkg({"--version", "3.1.0"});
    std::string bad = Mkpkg({"--version", "3.1.0", "--broken", "bad-sha256"});
    auto good_body = file::ReadContent(good);
    auto bad_body = file::ReadContent(bad);
    ASSERT_OK(good_body);
    ASSERT_OK(bad_body);
    const std::string md5 = MD5Of(good);
    good_md5_ = new std::string(md5);
    struct Row {
      const char* version;
      std::string path;
      RepoServer::File file;
      std::string md5;
    };
    // Every row is its own file name, so no case meets another's cache entry.
    const std::vector<Row> rows = {
        {kGood, "/v/good/lab-good.tar.gz", {*good_body}, md5},
        {kNoMD5, "/v/nomd5/lab-nomd5.tar.gz", {*good_body}, ""},
        {kWrongMD5,
         "/v/wrong/lab-wrongmd5.tar.gz",
         {*good_body},
         "0123456789abcdef0123456789abcdef"},
        {kCut, "/v/cut/lab-cut.tar.gz", {*good_body, true}, md5},
        {kBadSumNoMD5, "/v/badsum/lab-badsum.tar.gz", {*bad_body}, ""},
        {kMissing, "/v/missing/lab-missing.tar.gz", {}, ""},
        {kFresh, "/v/fresh/lab-fresh.tar.gz", {*good_body}, md5},
    };
    std::string repo = "- os: LabRepo\n  arch: " + Arch() + "\n  pkgs:\n";
    for (const Row& r : rows) {
      std::string url = std::string_view(r.version) == kMissing ? server_->URL(r.path)
                                                                : server_->Put(r.path, r.file);
      urls_[r.version] = url;
      repo += Sprintf("    \"%s\":\n      url: %s\n", r.version, url);
      if (!r.md5.empty()) repo += Sprintf("      md5: %s\n", r.md5);
    }
    repo_ = new std::string(repo);
    // The operator's profile for the lab's Debian 12 names the row above.
    std::string os_dir = DebianProfile(9912010, "LabRepo");
    initialize::PlatformSource source;
    source.user_dir = os_dir;
    source.read = [](std::string_view path) -> errx::Result<std::string_view> {
      if (path == "profile/vorelin-repo.yaml") return std::string_view(*repo_);
      return embeds::ReadProfiles(path);
    };
    auto registry = initialize::LoadRegistry(source);
    ASSERT_OK(registry);
    platform::Install(std::move(*registry));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    InstallLabTest::TearDownTestSuite();
  }
  void SetUp() override {
    if (Current().DirectCount() < 4) GTEST_SKIP() << "needs four lab hosts";
  }

  // Where a download of `version`'s row lands.
  static std::string CachePath(const char* version) {
    std::string url = urls_[version];
    return metadata::GetCache(url.substr(url.rfind('/') + 1)).first;
  }
  static std::string URLPath(const char* version) {
    std::string url = urls_[version];
    return url.substr(url.find('/', std::string("http://").size()));
  }

  static inline RepoServer* server_ = nullptr;
  static inline std::string* repo_ = nullptr;
  static inline std::string* good_md5_ = nullptr;
  static inline std::map<std::string, std::string> urls_;
};

// Watches one host's install temporary directories, the package copies in them and the
// SSH user's transfer staging file while an install runs, and reports every way another
// local user could have read the package or written into a directory. Started once the
// install's process is forked (Run's `forked`).
class PackageWatch {
 public:
  PackageWatch(const Host& h, const std::string& ssh_user, const std::string& pkg_name)
      : host_(h), pkg_(pkg_name) {
    auto home = Current().Exec(h, "getent passwd " + ssh_user + " | cut -d: -f6");
    EXPECT_OK(home);
    home_ = home.ok() ? strings::TrimSpace(*home) : "";
  }
  ~PackageWatch() { Stop(); }
  void Start() {
    thread_ = std::thread([this] {
      while (!stop_) {
        Sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int sightings() const { return sightings_; }
  const std::set<std::string>& problems() const { return problems_; }

 private:
  void Sample() {
    const std::string station = home_ + "/.tmp_halyx_transfer_station";
    auto out =
        Current().Exec(host_, "for f in /tmp/tmp.* /tmp/tmp.*/* '" + home_ + "' '" + station +
                                  "'; do [ -e \"$f\" ] && stat -c '%a %n' \"$f\"; done; true");
    if (!out.ok()) return;
    std::map<std::string, int> mode;
    std::istringstream in(*out);
    std::string line;
    while (std::getline(in, line)) {
      size_t sp = line.find(' ');
      if (sp == std::string::npos) continue;
      char* end = nullptr;
      long m = std::strtol(line.c_str(), &end, 8);
      if (end != line.c_str() + sp) continue;  // not a stat line
      mode[line.substr(sp + 1)] = static_cast<int>(m);
    }
    for (const auto& [path, m] : mode) {
      if (path.rfind("/tmp/tmp.", 0) != 0) continue;
      size_t slash = path.find('/', 5);
      if (slash == std::string::npos) {
        if (m & 0002) problems_.insert("world-writable directory " + path);
        continue;
      }
      if (path.substr(slash + 1) != pkg_) continue;
      ++sightings_;
      if ((mode[path.substr(0, slash)] & 0001) && (m & 0004)) {
        problems_.insert(Sprintf("package readable by others: %o %s", m, path));
      }
    }
    if (mode.count(station) && (mode[home_] & 0001) && (mode[station] & 0004)) {
      problems_.insert(Sprintf("staging file readable by others: %o %s", mode[station], station));
    }
  }

  const Host& host_;
  std::string pkg_;
  std::string home_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  int sightings_ = 0;
  std::set<std::string> problems_;
};

// The lab's sudo user logs in with its password; the package of the version asked for
// comes over HTTP through its repository row (with its md5).
TEST_F(DownloadLabTest, PrimaryStandbysAndCascadeWithCMFromTheRepository) {
  const lab::Lab& L = Current();
  Plan p{"t2", "omm2", "/opt/t2", 27200, {"primary", "standby", "standby", "cascade_standby"}};
  Option opt;
  opt.SkipCheckOS = true;
  opt.PkgVersion = kGood;
  opt.InstallCm = true;
  auto tweak = [&](v1::Config& c) {
    c.Global->SSHOption->User = L.sudo_user;
    c.Global->SSHOption->Password = Enc(L.sudo_password);
    c.Global->SSHOption->KeyFile = "";
    c.Global->CMOption = std::make_shared<v1::CMOption>();
    c.Global->CMOption->CmServerPort = 27250;
    c.Global->CMOption->CmServerLevel = 1;
    c.DBServers[3]->UpstreamHost = L.Direct(1).address;
  };
  PackageWatch watch(L.Direct(0), L.sudo_user, "lab-good.tar.gz");
  Outcome oc = Run(p, opt, tweak, [&] { watch.Start(); });
  watch.Stop();
  ASSERT_FALSE(oc.crashed);
  ASSERT_EQ(oc.error, "");

  // One row per host and OS user.
  ASSERT_EQ(oc.rows.size(), 4u);
  std::set<std::string> hosts;
  for (const Result& r : oc.rows) {
    hosts.insert(r.Host);
    EXPECT_EQ(r.User, "omm2");
    EXPECT_EQ(r.Status, kStartSuccess) << r.Host;
    EXPECT_FALSE(r.Error) << r.Error.Message();
  }
  EXPECT_EQ(hosts.size(), 4u);

  // The installing process has exited: the servers, the cluster manager's supervisor and
  // what it supervises live on.
  for (size_t i = 0; i < 4; ++i) {
    for (const char* exe : {"vorelin", "om_monitor", "cm_agent", "cm_server"}) {
      EXPECT_TRUE(Running(i, "omm2", exe)) << L.Direct(i).name << " " << exe;
    }
  }

  // Roles as the state query sees them.
  std::string state = InChild([] {
    auto cfg = metadata::GetConfig("t2");
    if (!cfg) return "config: " + cfg.error().Message();
    auto ci = clusterinfo::NewClusterInfo(&*cfg);
    if (!ci) return "cluster: " + ci.error().Message();
    auto st = (*ci)->QueryClusterState(Context::Background());
    if (!st) return "state: " + st.error().Message();
    std::string out = st->ClusterState + "\n";
    for (const auto& dn : st->DNStates) out += dn.IP + " " + dn.Role + " " + dn.State + "\n";
    return out;
  });
  std::string want = "Normal\n";
  for (size_t i = 0; i < 4; ++i) want += L.Direct(i).address + " " + p.roles[i] + " Normal\n";
  EXPECT_EQ(state, want);

  // Fetched from the row's address into the cache, whole.
  EXPECT_GE(server_->Hits(URLPath(kGood)), 1);
  EXPECT_EQ(MD5Of(CachePath(kGood)), *good_md5_);

  // While it was on the host, no other local user could read the package.
  EXPECT_GT(watch.sightings(), 0) << "the package copy was never seen on the host";
  for (const std::string& problem : watch.problems()) ADD_FAILURE() << problem;
}

// A row without md5: the download is used as it came, once its own checksums hold.
TEST_F(DownloadLabTest, RowWithoutChecksumIsUsedAsDownloaded) {
  Plan p{"t2b", "omm2b", "/opt/t2b", 27260, {"primary"}};
  std::string got = PackageSteps(p, kNoMD5, [](Installer& in, Option& opt) {
    in.PreparePackage(Context::Background());
    in.ValidatePackage(Context::Background());
    if (in.err()) return in.err().Message();
    return in.VersionCfg().Version + " " + opt.PkgPath;
  });
  EXPECT_EQ(got, "3.1.0 " + CachePath(kNoMD5));
  EXPECT_EQ(MD5Of(CachePath(kNoMD5)), *good_md5_);
  EXPECT_EQ(server_->Hits(URLPath(kNoMD5)), 1);
}

// A cache file this install reused rather than fetched is not its to delete, whatever its
// checks say: another install may be distributing it right now.
TEST_F(DownloadLabTest, ReusedCacheFileIsNeverDeleted) {
  Plan p{"t2c", "omm2c", "/opt/t2c", 27270, {"primary"}};
  const std::string cache = CachePath(kWrongMD5);
  std::filesystem::create_directories(std::filesystem::path(cache).parent_path());
  std::ofstream(cache) << std::string(12 * 1000 * 1000, 'x');  // big enough to be reused
  const int hits = server_->Hits(URLPath(kWrongMD5));
  std::string got = PackageSteps(p, kWrongMD5, [](Installer& in, Option&) {
    in.PreparePackage(Context::Background());
    in.ValidatePackage(Context::Background());
    return in.err() ? in.err().Message() : std::string("no error");
  });
  EXPECT_NE(got.find("bad package, wrong md5 value"), std::string::npos) << got;
  EXPECT_EQ(server_->Hits(URLPath(kWrongMD5)), hits);
  EXPECT_TRUE(std::filesystem::exists(cache));
  std::filesystem::remove(cache);
}

// A download of this install's own goes only for a fault of the file: when this machine
// cannot check it (no temporary directory here), the whole file stays for the next install.
TEST_F(DownloadLabTest, FetchedFileStaysWhenTheMachineCannotCheckIt) {
  Plan p{"t2f", "omm2f", "/opt/t2f", 27280, {"primary"}};
  std::string got = PackageSteps(p, kFresh, [](Installer& in, Option&) {
    in.PreparePackage(Context::Background());
    if (in.err()) return in.err().Message();
    ::setenv("TMPDIR", "/nonexistent-halyx-tmp", 1);  // this child's alone
    in.ValidatePackage(Context::Background());
    return in.err() ? in.err().Message() : std::string("no error");
  });
  EXPECT_NE(got.find("/nonexistent-halyx-tmp/halyx_tmp_"), std::string::npos) << got;
  EXPECT_EQ(server_->Hits(URLPath(kFresh)), 1);
  ASSERT_TRUE(std::filesystem::exists(CachePath(kFresh)));
  EXPECT_EQ(MD5Of(CachePath(kFresh)), *good_md5_);
}

// Nothing may reach a host from a package that fails its checks, and the cache keeps no
// download that failed them.
TEST_F(DownloadLabTest, BadPackagesStopBeforeAnyHostChanges) {
  struct Case {
    const char* name;
    const char* broken;   // a local mkpkg variant, or
    const char* version;  // a repository row
    const char* error;
  };
  const Case cases[] = {
      {"t4a", "no-kernel", nullptr, "not found kernel package from installation package"},
      {"t4b", "bad-sha256", nullptr, "sha256 invalid, maybe this is a bad package"},
      {"t4c", "bad-version-cfg", nullptr, "bad version.cfg content"},
      {"t4d", "truncated", nullptr, "bad package file, please remove it and reinstall"},
      {"t4e", nullptr, kWrongMD5, "bad package, wrong md5 value"},
      {"t4f", nullptr, kCut, "failed to read http body"},
      {"t4g", nullptr, kBadSumNoMD5, "sha256 invalid, maybe this is a bad package"},
      {"t4h", nullptr, kMissing, "404 Not Found"},
  };
  const std::string cache_dir =
      std::filesystem::path(metadata::GetCache("x").first).parent_path().string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.broken ? c.broken : c.version);
    Plan p{c.name, "omm4", "/opt/t4", 27300, {"primary", "standby"}};
    Option opt;
    opt.SkipCheckOS = true;
    if (c.broken) opt.PkgPath = Mkpkg({"--broken", c.broken});
    if (c.version) opt.PkgVersion = c.version;
    auto before = Snapshot(2);
    Outcome oc = Run(p, opt);
    ASSERT_FALSE(oc.crashed);
    EXPECT_NE(oc.error.find(c.error), std::string::npos) << oc.error;
    ExpectSameAs(before);
    EXPECT_FALSE(metadata::GetConfig(c.name).ok());
    if (c.version) {
      EXPECT_GE(server_->Hits(URLPath(c.version)), 1);
      EXPECT_FALSE(std::filesystem::exists(CachePath(c.version)));
      for (const auto& e : std::filesystem::directory_iterator(cache_dir)) {
        EXPECT_EQ(e.path().filename().string().find(".download-"), std::string::npos) << e.path();
      }
    }
  }
}

}  // namespace
}  // namespace halyx::install::labtest
