// What an install and its uninstall leave on a lab host, judged from the host's upper
// directory: every entry it lists, with a regular file's content, so that a file rewritten
// with other content counts as a change. Shared by the lab tests of rollbacks and removals.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/util/strings/strings.h"
#include "pkg/cluster/manager.h"
#include "pkg/install/install_lab_test.h"
#include "pkg/uninstall/uninstall.h"
#include "test/lab/timing.h"

namespace halyx::install::labtest {

// A host's upper directory: each entry with its content (a large file's size alone).
using Scan = std::map<std::string, std::string>;

inline std::string ContentOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "?";
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    return "-> " + std::filesystem::read_symlink(path, ec).string();
  }
  if (!S_ISREG(st.st_mode)) return "";
  if (st.st_size > (1 << 20)) return "size " + std::to_string(st.st_size);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RemovalLabTest : public InstallLabTest {
 protected:
  static Scan ScanHost(size_t i) {
    lab::StepTimer timer("scan host with contents");
    const Host& h = Current().Direct(i);
    Scan s;
    for (const std::string& c : Changes(h)) s[c] = ContentOf(h.upper_dir + "/" + c);
    return s;
  }

  // Whether an entry new in the upper directory is only the overlay's copy of the machine's
  // own: a directory copied up because something was made (and removed) inside it, or a file
  // rewritten with the content it had.
  static bool CopyOfMachine(const std::string& entry, const std::string& content) {
    if (entry.find(" (deleted)") != std::string::npos) return false;
    std::string path = "/" + entry;
    if (!entry.empty() && entry.back() == '/') return std::filesystem::is_directory(path);
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && ContentOf(path) == content;
  }

  // Expects host `i` to hold what it held in `before`: nothing left behind (but `kept`),
  // nothing lost, no file changed.
  static void ExpectRolledBack(const Scan& before, size_t i, const std::set<std::string>& kept) {
    Scan after = ScanHost(i);
    std::string left, lost;
    for (const auto& [entry, content] : after) {
      auto it = before.find(entry);
      if (it != before.end() && it->second == content) continue;
      if (kept.count(entry) != 0) continue;
      if (it == before.end() && CopyOfMachine(entry, content)) continue;
      left += entry + (it == before.end() ? "" : " (changed)") + "\n";
    }
    for (const auto& [entry, content] : before) {
      if (after.count(entry) == 0) lost += entry + "\n";
    }
    EXPECT_TRUE(left.empty() && lost.empty()) << Current().Direct(i).name << " left:\n"
                                              << left << "lost:\n"
                                              << lost;
  }

  // Installs `p` from a package of the doubles, the OS check skipped: "" once it is
  // installed, else what went wrong.
  static std::string InstallPlain(const Plan& p,
                                  const std::function<void(v1::Config&)>& tweak = {}) {
    Option opt;
    opt.SkipCheckOS = true;
    opt.PkgPath = Mkpkg({});
    Outcome oc = Run(p, opt, tweak);
    return oc.crashed ? "the install crashed" : oc.error;
  }

  static bool UserExists(size_t host, const std::string& user) {
    int status = 0;
    auto out = Current().Exec(Current().Direct(host), "id -u " + user, &status);
    return out.ok() && status == 0;
  }
  // Stops cluster `name`, in a child.
  static std::string Stop(const std::string& name) {
    return InChild([&]() -> Error {
      auto cfg = metadata::GetConfig(name);
      if (!cfg) return cfg.error();
      v1::Config for_stop = cfg->Copy();
      auto mgr = cluster::NewManager(&for_stop, nullptr);
      if (!mgr) return mgr.error();
      cluster::StopOption stop;
      return (*mgr)->Stop(Context::Background(), stop);
    });
  }
  // Uninstalls cluster `name` with delete_data and delete_user, in a child; the answer's
  // notes come back in `notes`, one a line.
  static std::string UninstallAll(const std::string& name, std::string* notes) {
    const std::string file = dir_->Join(name + ".notes");
    std::string err = InChild([&]() -> Error {
      auto cfg = metadata::GetConfig(name);
      if (!cfg) return cfg.error();
      std::vector<std::string> lines;
      uninstall::Option u{name, true, true, &*cfg, true};
      u.Notes = &lines;
      Error e = uninstall::Uninstall(u);
      std::ofstream(file) << strings::Join(lines, "\n");
      return e;
    });
    *notes = ContentOf(file);
    return err;
  }
};

// The account tools keep the previous version of each account file: after a user was made
// and deleted again these hold the state in between, and they are no part of the install.
inline const std::set<std::string> kAccountBackups = {"etc/passwd-",  "etc/shadow-", "etc/group-",
                                                      "etc/gshadow-", "etc/subuid-", "etc/subgid-"};

}  // namespace halyx::install::labtest
