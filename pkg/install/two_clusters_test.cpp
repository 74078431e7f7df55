// Two clusters installed and uninstalled on one host, in one process, on a host that keeps
// what the commands do to its directories and kernel core settings: the install's record
// (ChangeRecorder, as the node's set-up chain feeds it) and the uninstall meet as they do in
// the service.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/metadata/changes.h"
#include "internal/metadata/metadata.h"
#include "internal/task/taskv2/chain.h"
#include "pkg/install/fake_hosts_test.h"
#include "pkg/install/record.h"
#include "pkg/uninstall/uninstall.h"
#include "test/testing/forwarding_executor.h"

namespace halyx::install {
namespace {

// A host that keeps its directories (made, resolved, removed as the install and uninstall ask)
// and its kernel's core settings (files of a directory of its own, read and written by the
// real commands in a local shell); every other command goes to the fake.
class SimHost : public testing::ForwardingExecutor {
 public:
  SimHost(std::shared_ptr<testing::FakeExecutor> fake, std::string kernel)
      : ForwardingExecutor(fake), kernel_(std::move(kernel)) {
    std::filesystem::create_directories(kernel_);
    dirs_.insert("/opt");
    SetKernel("|/usr/lib/crash %p", "0");
  }
  void SetKernel(const std::string& pattern, const std::string& uses_pid) {
    std::ofstream(kernel_ + "/core_pattern") << pattern << "\n";
    std::ofstream(kernel_ + "/core_uses_pid") << uses_pid << "\n";
  }
  std::string Pattern() const { return Read("core_pattern"); }
  std::string UsesPid() const { return Read("core_uses_pid"); }
  bool Has(const std::string& dir) const { return dirs_.count(dir) > 0; }

  executor::ExecResult Exec(const Context& ctx, const std::string& command) override {
    static const RE2 mkdir(R"(^test -d '([^']*)' && )");
    static const RE2 resolve(R"(^if \[ -e '([^']*)' \]; then r=\$\(realpath)");
    static const RE2 rmdir(R"(^if \[ -d '([^']*)' \] && \[ ! -L '[^']*' \]; then rmdir)");
    static const RE2 rm_base(R"(^if \[ -d '([^']*)' \] && \[ 0 == )");
    static const RE2 rm_rf(R"(rm -rf --one-file-system -- '([^']*)')");
    std::string dir;
    if (RE2::PartialMatch(command, mkdir, &dir)) {
      (void)ForwardingExecutor::Exec(ctx, command);  // recorded
      return {dirs_.insert(dir).second ? "ok" : "", {}};
    }
    if (RE2::PartialMatch(command, resolve, &dir)) {
      return {Has(dir) ? dir + "\nomm" : "", {}};
    }
    if (RE2::PartialMatch(command, rmdir, &dir)) {
      (void)ForwardingExecutor::Exec(ctx, command);
      if (!Has(dir)) return {"", {}};
      if (HasInside(dir)) return {"left", {}};
      dirs_.erase(dir);
      return {"", {}};
    }
    if (RE2::PartialMatch(command, rm_base, &dir)) {
      if (Has(dir) && !HasInside(dir)) dirs_.erase(dir);
      return {"", {}};
    }
    if (command.find("rm -rf --one-file-system") != std::string::npos) {
      re2::StringPiece in(command);
      while (RE2::FindAndConsume(&in, rm_rf, &dir)) {
        std::erase_if(dirs_,
                      [&](const std::string& d) { return d == dir || d.starts_with(dir + "/"); });
      }
      return {"", {}};
    }
    if (command.find("/proc/sys/kernel/") != std::string::npos) {
      std::string local = command;
      RE2::GlobalReplace(&local, "/proc/sys/kernel/", kernel_ + "/");
      return testing::RunLocalBash(local, GetHost());
    }
    return ForwardingExecutor::Exec(ctx, command);
  }

 private:
  std::string Read(const char* name) const {
    std::ifstream in(kernel_ + "/" + name);
    std::string line;
    std::getline(in, line);
    return line;
  }
  bool HasInside(const std::string& dir) const {
    for (const std::string& d : dirs_) {
      if (d.starts_with(dir + "/")) return true;
    }
    return false;
  }
  std::string kernel_;
  std::set<std::string> dirs_;
};

class TwoClustersTest : public faketest::FakeHostsTest {
 protected:
  void SetUp() override {
    FakeHostsTest::SetUp();
    host_ = NewHost();
    auto fake = Fake(host_);
    fake->On("&& id -ng ", "omm");
    sim_ = std::make_shared<SimHost>(fake, dir_.path() + "/kernel");
  }
  clusterinfo::ExecutorFactory SimFactory() {
    return
        [this](const std::string&, const v1::SSHOptionPtr&) -> errx::Result<executor::ExecutorPtr> {
          return executor::ExecutorPtr(sim_);
        };
  }
  v1::Config Cluster(const std::string& name, const std::string& core) {
    v1::Config c;
    c.Global = std::make_shared<v1::Global>();
    c.Global->ClusterName = name;
    c.Global->User = "omm";
    c.Global->BaseDir = "/opt/" + name;
    c.Global->DataDir = "/dbdata/" + name;
    c.Global->CoreFileDir = core;
    c.Global->DBPassword = Enc("Gauss@123");
    auto s = std::make_shared<v1::DBServer>();
    s->Host = host_;
    s->HostName = "n0";
    s->Role = "primary";
    c.DBServers.push_back(s);
    EXPECT_OK(c.Tidy());
    return c;
  }
  // Stores the cluster and runs the part of its node's set-up that changes what is shared
  // on the host: its data directory (its parent made on the way), the core directory and the
  // core pattern, recorded as the install records them.
  void Install(const std::string& name, const std::string& core) {
    v1::Config c = Cluster(name, core);
    ASSERT_OK(metadata::SaveConfig(&c));
    auto rec = std::make_shared<ChangeRecorder>(name, metadata::HostChanges(), true, nullptr);
    rec->Save();
    rec->Touch(host_, "omm");
    auto chain = taskv2::NewChain("setup_db", {taskv2::WithWatcher(rec->Watcher(host_))});
    chain->SetExecutor(sim_);
    chain->Mkdir("omm", "1777", {core}, false, true);
    chain->SetCoreDir(core);
    chain->Mkdir("omm", "700", {c.DBServers[0]->DataDir}, true);
    ASSERT_OK(chain->Run(Context::Background()));
  }
  void Uninstall(const std::string& name) {
    auto c = metadata::GetConfig(name);
    ASSERT_OK(c);
    std::vector<std::string> notes;
    uninstall::Option opt{name, true, false, &*c, true};
    opt.Notes = &notes;
    ASSERT_OK(uninstall::Uninstall(opt, SimFactory()));
    notes_.insert(notes_.end(), notes.begin(), notes.end());
  }

  std::string host_;
  std::shared_ptr<SimHost> sim_;
  std::vector<std::string> notes_;
};

// Two clusters with a core directory each, or one shared, installed one after the other and
// uninstalled in either order: the host ends with the core settings it had before the first,
// and without the core directories and the parents made on the way. What was in force when
// an install ran, and not what the process read first on the host, is what goes back.
TEST_F(TwoClustersTest, CoreSettingsAndDirectoriesGoBackWhateverTheOrder) {
  struct Row {
    const char* name;
    std::string core_a, core_b;
    bool b_first;  // uninstalled in the reverse order of the installs
  };
  const Row rows[] = {
      {"one core directory, in the order of the installs", "/opt/cores", "/opt/cores", false},
      {"one core directory, in the reverse order", "/opt/cores", "/opt/cores", true},
      {"two core directories, in the order of the installs", "/opt/ca", "/opt/cb", false},
      {"two core directories, in the reverse order", "/opt/ca", "/opt/cb", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* name : {"ta", "tb"}) ASSERT_OK(metadata::Remove(name));
    SetUp();
    Install("ta", row.core_a);
    Install("tb", row.core_b);
    EXPECT_EQ(sim_->Pattern(), row.core_b + "/core-%e-%p-%t");
    EXPECT_TRUE(sim_->Has("/dbdata"));
    Uninstall(row.b_first ? "tb" : "ta");
    // The one still installed keeps its pattern and its directories.
    const std::string& rest_core = row.b_first ? row.core_a : row.core_b;
    EXPECT_EQ(sim_->Pattern(), rest_core + "/core-%e-%p-%t");
    EXPECT_TRUE(sim_->Has(rest_core));
    EXPECT_TRUE(sim_->Has("/dbdata"));
    Uninstall(row.b_first ? "ta" : "tb");
    EXPECT_EQ(sim_->Pattern(), "|/usr/lib/crash %p");
    EXPECT_EQ(sim_->UsesPid(), "0");
    EXPECT_FALSE(sim_->Has(row.core_a));
    EXPECT_FALSE(sim_->Has(row.core_b));
    EXPECT_FALSE(sim_->Has("/dbdata"));
  }
}

// A cluster installed and uninstalled, then a pattern set on the host by its administrator,
// then a second cluster installed and uninstalled: the administrator's pattern comes back.
TEST_F(TwoClustersTest, APatternSetBetweenTwoClustersComesBack) {
  Install("ta", "/opt/cores");
  Uninstall("ta");
  EXPECT_EQ(sim_->Pattern(), "|/usr/lib/crash %p");
  sim_->SetKernel("/var/crash/core.%p", "1");
  Install("tb", "/opt/cores");
  Uninstall("tb");
  EXPECT_EQ(sim_->Pattern(), "/var/crash/core.%p");
  EXPECT_EQ(sim_->UsesPid(), "1");
}

// Settings changed since the install set them are not the install's to put back; a record
// of another cluster that cannot be read may name the core directory: it stays, with the
// pattern, and the notes name that record.
TEST_F(TwoClustersTest, ChangedSettingsAndUnreadableRecordsAreLeft) {
  Install("ta", "/opt/cores");
  sim_->SetKernel("/var/crash/core.%p", "1");
  Uninstall("ta");
  EXPECT_EQ(sim_->Pattern(), "/var/crash/core.%p");
  EXPECT_EQ(notes_, std::vector<std::string>{
                        "the kernel's core pattern on " + host_ +
                        " is no longer the one the install set (changed since): left as it is"});
  EXPECT_FALSE(sim_->Has("/opt/cores"));

  notes_.clear();
  Install("ta", "/opt/cores");
  Install("tb", "/opt/cores2");
  auto path = metadata::ClusterPath("ta", metadata::kHostChangesFile);
  ASSERT_OK(path);
  std::ofstream(*path) << "hosts: [not, a, map]\n";
  Uninstall("tb");
  EXPECT_EQ(sim_->Pattern(), "/opt/cores2/core-%e-%p-%t");
  EXPECT_TRUE(sim_->Has("/opt/cores2"));
  EXPECT_TRUE(sim_->Has("/dbdata"));
  ASSERT_FALSE(notes_.empty());
  EXPECT_NE(
      notes_[0].find("the core directory /opt/cores2 and the kernel's core pattern on " + host_ +
                     " are kept: it may be another cluster's, whose record could "
                     "not be read (cluster ta: "),
      std::string::npos)
      << notes_[0];
}

}  // namespace
}  // namespace halyx::install
