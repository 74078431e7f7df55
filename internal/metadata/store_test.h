// The store's test fixture: a store of the test's own in a temporary directory, and the
// helpers its tests share.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "internal/encrypt/encrypt.h"
#include "internal/metadata/metadata.h"
#include "test/testing/testing.h"

namespace halyx::metadata::storetest {

namespace fs = std::filesystem;

using testing::ReadFile;

// The file is created or truncated, and the text is written exactly as given; its parent directory
// must already exist.
inline void Spit(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// lstat reads the link itself if p is a symlink, and 07777 drops the file type bits so a result
// compares directly with 0600.
inline mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

inline mode_t Umask() {
  // The umask can only be read by setting it, so it is set to 0 and restored at once.
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Every path under `root`, relative to it.
inline std::set<std::string> Tree(const fs::path& root) {
  std::set<std::string> out;
  // Paths are stored relative to root, so two snapshots of one root compare equal when nothing was
  // added or removed; root must exist, or the iterator throws.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    out.insert(fs::relative(it->path(), root).string());
  }
  return out;
}

inline std::string Yaml(const v1::Config& c) {
  // Configs are compared by their YAML text; a failed dump records a test failure and gives an
  // empty string.
  auto text = v1::DumpYAML(c);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

// A configuration with every section filled: passwords in the encrypted form, a jump
// host, two database servers and a CM server.
inline v1::Config FullConfig(const std::string& name) {
  v1::Config c;
  c.Global = std::make_shared<v1::Global>();
  c.Global->ClusterName = name;
  c.Global->User = "omm";
  c.Global->Group = "omm";
  // Each Encrypt result is dereferenced, so these calls are taken to succeed.
  c.Global->UserPassword = *encrypt::Encrypt("User_pw1");
  c.Global->DBPassword = *encrypt::Encrypt("Db_pw123");
  c.Global->DBPort = 26000;
  c.Global->BaseDir = "/opt/halyx";
  c.Global->GsInitdbOpts = {"--locale=C"};
  c.Global->EnableCM = true;
  c.Global->SSHOption = v1::NewSSHOption();
  c.Global->SSHOption->Password = *encrypt::Encrypt("Ssh_pw1!");
  c.Global->SSHOption->ConnTimeout = v1::Duration(std::chrono::seconds(5));
  c.Global->SSHOption->Proxy = v1::NewSSHOption();
  c.Global->SSHOption->Proxy->Host = "10.250.0.2";
  c.Global->CMOption = std::make_shared<v1::CMOption>();
  c.Global->CMOption->Dir = "/opt/halyx/cm";
  c.Global->CMOption->CmServerPort = 15300;
  c.Global->CMOption->CmServerConf = {{"log_level", "on"}};
  for (const char* host : {"10.250.0.11", "10.250.0.12"}) {
    auto s = std::make_shared<v1::DBServer>();
    s->Host = host;
    s->Role = s->Host == "10.250.0.11" ? "primary" : "standby";
    s->DBConf = {{"max_connections", "1000"}};
    c.DBServers.push_back(s);
  }
  auto cm = std::make_shared<v1::CMServer>();
  cm->Host = "10.250.0.11";
  cm->Port = 15300;
  cm->Role = "primary";
  // The CM server shares the Global section's CMOption object rather than holding a copy.
  cm->CMOption = c.Global->CMOption;
  c.CMServers.push_back(cm);
  c.Comment = "made by the test";
  return c;
}

// Each test gets its own temporary root with home, data, log and cache paths beneath it; only the
// data directory is created up front.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    meta_.Home = (root_ / "home").string();
    meta_.DataDir = (root_ / "home" / "data").string();
    meta_.LogDir = (root_ / "home" / "log").string();
    meta_.CacheDir = (root_ / "home" / "cache").string();
    fs::create_directories(meta_.DataDir);
  }
  fs::path Data() const { return meta_.DataDir; }

  testing::ScopedTempDir tmp_;
  fs::path root_;
  Metadata meta_;
  // m_ keeps a pointer to meta_, so meta_ is declared first and outlives it; the paths SetUp fills
  // in later are seen through that pointer.
  Manager m_{&meta_};
};

}  // namespace halyx::metadata::storetest
