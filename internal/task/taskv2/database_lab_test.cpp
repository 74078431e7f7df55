// The database task kinds on a real host with the tool doubles: gs_initdb gets a password
// full of shell characters intact and no process list shows it; the parameter and access
// tasks reach the files literally; each kind, run and rolled back, leaves the host as it was
// apart from what it is meant to leave (the data directory and the static file).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/executor/shell.h"
#include "internal/task/taskv2/chain.h"
#include "internal/util/strings/strings.h"
#include "test/lab/lab.h"
#include "test/lab/login.h"
#include "test/testing/testing.h"

namespace halyx::taskv2 {
namespace {

const std::string kBase = "/opt/t2db";

class DatabaseLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (lab::Current().hosts.empty()) GTEST_SKIP() << "no lab hosts";
    const char* bin = std::getenv("HALYX_FAKEDB_BIN");
    ASSERT_NE(bin, nullptr);
    lab::SetUpSSH();
    Sh("id -u omm >/dev/null 2>&1 || useradd -m -s /bin/bash omm; rm -rf " + kBase + "; mkdir -p " +
       kBase + "/app/bin && for t in gs_initdb gs_guc; do ln -s " + std::string(bin) + "/$t " +
       kBase + "/app/bin/$t; done; chown -R omm:omm " + kBase);
  }
  void TearDown() override {
    if (!lab::Current().hosts.empty()) Sh("rm -rf " + kBase);
  }

  const lab::Host& H() const { return lab::Current().Direct(0); }
  std::string Sh(const std::string& cmd) {
    auto r = lab::Current().Exec(H(), cmd);
    EXPECT_OK(r) << cmd;
    return r.ok() ? strings::TrimSpace(*r) : "";
  }
  executor::ExecutorPtr Exec() {
    auto ex = lab::Connect(H(), lab::Login::kRootKey);
    EXPECT_OK(ex);
    return ex.ok() ? *ex : nullptr;
  }
  // The upper directory's names outside the instance's own directories (their contents are
  // checked one by one). A directory gets an entry once something is made in it; the test
  // lets that happen to /tmp, through the SSH connection, before the first snapshot.
  std::vector<std::string> Outside() {
    std::vector<std::string> out;
    for (auto& c : lab::Current().Changes(H())) {
      if (c.find(kBase.substr(1) + "/") != 0) out.push_back(c);
    }
    return out;
  }

  // The first file the host wrote or changed that holds `text`, "" when none.
  std::string FileHolding(const std::string& text) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(H().upper_dir, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (body.find(text) != std::string::npos) return it->path().string();
    }
    return "";
  }
};

TEST_F(DatabaseLab, InitSetAndStaticFile) {
  const std::string pw = "Gs $HOME `id` 'q' \"d\" \\b x";
  auto inst = std::make_shared<clusterinfo::Instance>();
  inst->ID = 1;
  inst->DBPassword = pw;
  inst->DBServer = std::make_shared<v1::DBServer>();
  inst->DBServer->Host = H().address;
  inst->DBServer->User = "omm";
  inst->DBServer->AppDir = kBase + "/app";
  inst->DBServer->DataDir = kBase + "/data";
  auto ci = std::make_shared<clusterinfo::ClusterInfo>();
  ci->Global = std::make_shared<v1::Global>();

  auto ex = Exec();
  ASSERT_OK(ex->Exec(Context::Background(), "mkdir /tmp/.warm && rmdir /tmp/.warm").err);
  const auto before = Outside();
  auto chain = NewChain("db");
  chain->SetExecutor(ex);
  chain->InitDB({}, inst)
      .SetGUC(inst, {{"dynamic_library_path", "'$libdir'"}, {"port", "26001"}})
      .SetHBA(inst, {"host all omm 10.9.0.1/32 sha256"})
      .MakeStaticConfig(kBase + "/app/bin/cluster_static_config", 1, ci);

  std::atomic<bool> done{false};
  std::atomic<int> polled{0};
  std::vector<std::string> polls;
  std::thread poll([&] {
    while (!done) {
      auto r = lab::Current().Exec(H(), "ps -eww -o args");
      if (r.ok()) polls.push_back(*r);
      ++polled;
    }
  });
  // The chain starts once the poll runs, however late its thread is scheduled.
  (void)halyx::testing::Eventually([&] { return polled > 0; }, std::chrono::seconds(60));
  Error err = chain->Run(Context::Background());
  done = true;
  poll.join();
  ASSERT_OK(err);
  ASSERT_FALSE(polls.empty());
  for (const auto& p : polls) EXPECT_EQ(p.find("`id` 'q'"), std::string::npos) << p;

  const std::string data = kBase + "/data";
  EXPECT_EQ(Sh("grep '^password_sha256=' " + data + "/fakedb.state | head -1 | cut -d= -f2"),
            Sh("printf '%s' " + executor::ShellQuote(pw) + " | sha256sum | cut -d' ' -f1"));
  EXPECT_EQ(Sh("grep -E '^(dynamic_library_path|port) ' " + data + "/postgresql.conf | sort"),
            "dynamic_library_path = '$libdir'\nport = 26001");
  EXPECT_EQ(Sh("grep -c '^host all omm 10.9.0.1/32 sha256' " + data + "/pg_hba.conf"), "1");
  EXPECT_EQ(Sh("stat -c '%U' " + kBase + "/app/bin/cluster_static_config"), "root");
  // No password file is left anywhere on the host: what the host wrote is its upper layer
  // (its /tmp seen from inside also shows the machine's own through the lower layer).
  EXPECT_EQ(FileHolding(pw), "");

  ASSERT_OK(chain->Rollback());
  const auto after = Outside();
  std::string diff;
  for (const auto& a : after) {
    if (std::find(before.begin(), before.end(), a) == before.end()) diff += "+" + a + " ";
  }
  for (const auto& b : before) {
    if (std::find(after.begin(), after.end(), b) == after.end()) diff += "-" + b + " ";
  }
  EXPECT_EQ(diff, "");
}

}  // namespace
}  // namespace halyx::taskv2
