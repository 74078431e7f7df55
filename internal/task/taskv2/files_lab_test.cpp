// The file and directory task kinds on a real host: each run, checked, and rolled back
// leaves the host's overlay upper directory as it was (names, modes, owners, sizes and
// contents), over a root login and over a sudo login.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/task/taskv2/files.h"
#include "internal/util/strings/strings.h"
#include "test/lab/lab.h"
#include "test/lab/login.h"
#include "test/testing/testing.h"

namespace halyx::taskv2 {
namespace {

// TearDown removes the work and source directories whole on every prepared host.
const char kWork[] = "/srv/halyx-files";
const char kSrc[] = "/srv/halyx-src";
// Prepare creates this owner when it is missing, and nothing removes it.
const char kOwner[] = "halyxf";

// Puts the work directory back to its base state: empty but for "own", which the owner has.
const std::string kReset = std::string("rm -rf /srv/halyx-files && mkdir -p /srv/halyx-files && ") +
                           "install -d -o halyxf -g halyxf /srv/halyx-files/own";

// One row of RunCheckAndRollBack. Each pass runs every row in order and resets the work directory
// after each one.
struct LabCase {
  const char* name;
  std::string prepare;  // lab shell, before the snapshot
  // This is a factory, so each pass builds its own task, and the two passes, which may run on two
  // threads, share no task state.
  std::function<TaskPtr()> make;
  std::string check;     // lab shell after Execute...
  std::string want;      // ...and its output
  // When set, Execute must fail with a message containing it, and the host must match its snapshot
  // from before, which checks the task's own cleanup.
  std::string exec_err;  // a part of the expected error; "" for success
  bool has_rollback;     // false: the change stays, as the kind has no rollback
};

class FilesLab : public ::testing::Test {
 protected:
  // Runs once per suite, before any host is reached.
  static void SetUpTestSuite() { lab::SetUpSSH(); }

  void SetUp() override {
    // A run without lab hosts is skipped rather than failed.
    if (lab::Current().hosts.empty()) GTEST_SKIP() << "no lab hosts";
    Prepare(H());
  }
  void TearDown() override {
    // Every host that Prepare touched loses both directories, including the second host when the
    // test used it.
    for (const lab::Host* h : prepared_) Sh(*h, std::string("rm -rf ") + kWork + " " + kSrc);
  }

  // The owner, the archives and the work directory in its base state on host `h`.
  void Prepare(const lab::Host& h) {
    // The host is recorded first, so TearDown still cleans it when a step below fails.
    prepared_.push_back(&h);
    // useradd -m runs only when id cannot find the owner, so repeated runs reuse the same user.
    Sh(h, std::string("id -u ") + kOwner + " >/dev/null 2>&1 || useradd -m " + kOwner);
    // The archive: names with blanks, dots and pattern characters, one level down.
    Sh(h,
       std::string("rm -rf ") + kSrc + " && mkdir -p " + kSrc + "/top/d && cd " + kSrc +
           " && echo 1 > 'top/a b' && echo 2 > top/.dot && echo 3 > 'top/*x' && echo 4 > 'top/[y]'"
           " && echo 5 > top/d/f && tar -czf a.tgz top && mkdir flat && echo n > flat/n && echo A >"
           " flat/a && tar -cf flat.tar -C flat . && printf 'pkg-3.0.2 build\\n92.301\\nabc123\\n' "
           ">"
           " version.cfg");
    // This ends in the base state that every case starts from.
    Sh(h, kReset);
  }

  const lab::Lab& L() const { return lab::Current(); }
  const lab::Host& H() const { return L().Direct(0); }

  // root selects the root key login, otherwise the sudo password login. A failed connection is
  // recorded and yields nullptr, which callers assert against.
  executor::ExecutorPtr Make(bool root, const lab::Host* h = nullptr) {
    auto ex = lab::Connect(h != nullptr ? *h : H(),
                           root ? lab::Login::kRootKey : lab::Login::kSudoPassword);
    EXPECT_OK(ex);
    return ex.ok() ? *ex : nullptr;
  }

  std::string Sh(const std::string& cmd) { return Sh(H(), cmd); }
  std::string Sh(const lab::Host& h, const std::string& cmd) {
    auto r = L().Exec(h, cmd);
    EXPECT_OK(r) << cmd;
    // Output is trimmed, so expected strings carry no trailing newline. A failed command gives ""
    // after the failure is recorded.
    return r.ok() ? strings::TrimSpace(*r) : "";
  }

  // What the host changed, and every entry of the work directory with its mode, owner,
  // size, link target and content digest.
  std::vector<std::string> Snapshot(const lab::Host& h) {
    auto s = L().Changes(h);
    // find gives the path, octal mode, user:group, size and link target of each entry, sorted.
    // Then each regular file's sha256 follows, with NUL-separated names so that blanks survive;
    // xargs -r runs nothing when there are no files.
    s.push_back(
        Sh(h, std::string("cd ") + kWork +
                  " && find . -printf '%p %m %u:%g %s %l\\n' | sort && find . -type f -print0 |"
                  " sort -z | xargs -0 -r sha256sum"));
    return s;
  }

  std::vector<const lab::Host*> prepared_;
};

// Gives two lowercase digits per byte, high half first, so "\n" gives "0a". This matches od -tx1
// output once its blanks and newlines are removed.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// W("a/b") gives "/srv/halyx-files/a/b".
std::string W(const std::string& rel) { return std::string(kWork) + "/" + rel; }

TEST_F(FilesLab, RunCheckAndRollBack) {
  const std::string bytes("line 1\n\0\xff binary\n", 17);
  const std::vector<LabCase> cases = {
      {"mkdir: nested and flat, owned and moded; parents on the way as root makes them", "",
       [] {
         // Only a/b/c and x are entries. a and a/b are parents above every entry, hence root's 755
         // in the expected stat.
         return NewTaskMkdir(kOwner, "750", {W("a/b/c"), W("x")});
       },
       "cd /srv/halyx-files && stat -c '%n %a %U:%G' a a/b a/b/c x",
       "a 755 root:root\na/b 755 root:root\na/b/c 750 halyxf:halyxf\nx 750 halyxf:halyxf", "",
       true},
      {"mkdir shared: a core directory made root's with its mode, gone once empty", "",
       [] { return NewTaskMkdir(kOwner, "1777", {W("cores/all")}, false, true); },
       "cd /srv/halyx-files && stat -c '%n %a %U:%G' cores cores/all",
       "cores 755 root:root\ncores/all 1777 root:root", "", true},
      {"mkdir: a directory the owner may not enter fails, and what was made goes",
       "install -d -m 700 /srv/halyx-files/locked",
       [] {
         // The failure must also undo new1, in whatever order Execute reached it, for the snapshot
         // to match.
         return NewTaskMkdir(kOwner, "750", {W("new1"), W("locked/sub")});
       },
       "", "", "can not access dir: /srv/halyx-files/locked", true},
      {"mkdir: an empty directory that is there (a shared core directory) stays as it is",
       "install -d -m 755 /srv/halyx-files/core",
       [] { return NewTaskMkdir(kOwner, "750", {W("core")}); },
       "stat -c '%a %U' /srv/halyx-files/core", "755 root", "", true},
      {"mkdir taking over an empty directory: the rollback empties it and gives it back",
       "install -d -m 1777 /srv/halyx-files/mnt",
       [] { return NewTaskMkdir(kOwner, "750", {W("mnt")}, true); },
       "stat -c '%a %U' /srv/halyx-files/mnt && install -d -o halyxf /srv/halyx-files/mnt/d && "
       "touch /srv/halyx-files/mnt/d/f",
       "750 halyxf", "", true},
      {"copy as the connection user", "echo data > /srv/halyx-files/src",
       [] { return NewTaskCopy("", W("src"), W("dst"), false); }, "cat /srv/halyx-files/dst",
       "data", "", true},
      {"copy as the owner", "echo data > /srv/halyx-files/src",
       [] { return NewTaskCopy(kOwner, W("src"), W("own/dst"), true); },
       "stat -c '%U' /srv/halyx-files/own/dst && cat /srv/halyx-files/own/dst", "halyxf\ndata", "",
       true},
      {"touch as the owner", "", [] { return NewTaskTouch(kOwner, W("own/flag"), "600"); },
       "stat -c '%a %U %s' /srv/halyx-files/own/flag", "600 halyxf 0", "", true},
      {"untar into an empty directory, stripping one level", "mkdir /srv/halyx-files/empty",
       [] { return NewTaskUntar(std::string(kSrc) + "/a.tgz", W("empty"), true, false, 1); },
       "cd /srv/halyx-files/empty && ls -A | sort && cat d/f", "*x\n.dot\n[y]\na b\nd\n5", "",
       true},
      {"untar into a directory that is not empty",
       "mkdir /srv/halyx-files/full && touch "
       "/srv/halyx-files/full/x",
       [] { return NewTaskUntar(std::string(kSrc) + "/a.tgz", W("full"), true, false, 0); }, "", "",
       "[HALYX-50207] dir '/srv/halyx-files/full' not empty", true},
      {"untar beside entries with blanks, dots and pattern characters",
       "mkdir /srv/halyx-files/d && cd /srv/halyx-files/d && echo o > 'a b' && echo o > .dot && "
       "echo o > '*x' && echo o > '[y]' && mkdir keep && echo o > keep/f",
       [] { return NewTaskUntar(std::string(kSrc) + "/flat.tar", W("d"), false, true, 0); },
       "cd /srv/halyx-files/d && ls -A | sort && cat n", "*x\n.dot\n[y]\na\na b\nkeep\nn\nn", "",
       true},
      {"untar without override onto an existing name fails; what it added goes",
       "mkdir /srv/halyx-files/k && echo old > /srv/halyx-files/k/a",
       [] { return NewTaskUntar(std::string(kSrc) + "/flat.tar", W("k"), false, false, 0); }, "",
       "", "File exists", true},
      {"write bytes with owner and mode", "",
       [bytes] { return NewTaskWrite(bytes, W("own/conf"), kOwner, true, "640"); },
       "stat -c '%a %U:%G %s' /srv/halyx-files/own/conf && od -An -tx1 /srv/halyx-files/own/conf "
       "| tr -d ' \\n'",
       "640 halyxf:halyxf 17\n" + Hex(bytes), "", true},
      {"write onto an existing file with the check", "echo keep > /srv/halyx-files/own/conf",
       [] { return NewTaskWrite("new", W("own/conf"), "", true, ""); }, "", "",
       "[HALYX-50211] file /srv/halyx-files/own/conf already exists", true},
      {"chown, recursive (no rollback: the change stays)",
       "mkdir -p /srv/halyx-files/c/d && touch /srv/halyx-files/c/d/f",
       [] { return NewTaskChown(kOwner, kOwner, W("c"), true); },
       "stat -c '%U' /srv/halyx-files/c /srv/halyx-files/c/d /srv/halyx-files/c/d/f",
       "halyxf\nhalyxf\nhalyxf", "", false},
      {"remove files", "touch '/srv/halyx-files/a' && mkdir -p /srv/halyx-files/b/c",
       [] {
         // b is a directory with content, yet the removal takes it as well, so the check expects
         // only own to be left.
         return NewTaskRmFile({W("a"), W("b")});
       },
       "ls -A /srv/halyx-files", "own", "", false},
      {"remove the user's files, keep the directories and others' files",
       "mkdir /srv/halyx-files/own/sub && touch /srv/halyx-files/own/sub/f /srv/halyx-files/own/r"
       " && chown halyxf /srv/halyx-files/own/sub/f",
       [] { return NewTaskRmUserFiles(kOwner, W("own")); },
       "cd /srv/halyx-files/own && find . | sort", ".\n./r\n./sub", "", false},
      {"remove the files of a user that is gone: nothing to do", "touch /srv/halyx-files/own/r",
       [] { return NewTaskRmUserFiles("halyxgone", W("own")); },
       "cd /srv/halyx-files/own && find . | sort", ".\n./r", "", false},
      {"write whose owner cannot be set fails and leaves no file", "",
       [] { return NewTaskWrite("x", W("own/conf"), "halyxgone", false, "600"); }, "", "",
       "no such user", true},
      {"save the upgrade version as the owner", "",
       [] {
         // The source file holds "pkg-3.0.2 build", "92.301" and "abc123". The expected output
         // shows the first word cut to 3.0.2 and the file owned by the owner.
         return NewTaskSaveUpgradeVersion(kOwner, std::string(kSrc) + "/version.cfg",
                                          W("own/upgrade_version"));
       },
       "stat -c %U /srv/halyx-files/own/upgrade_version && cat "
       "/srv/halyx-files/own/upgrade_version",
       "halyxf\n3.0.2\n92.301\nabc123", "", false},
      {"save the upgrade version without a version file", "",
       [] { return NewTaskSaveUpgradeVersion(kOwner, W("none.cfg"), W("own/upgrade_version")); },
       "", "", "/srv/halyx-files/none.cfg not found", false},
  };
  // The two logins' passes share nothing, so each runs on a host of its own, at once.
  if (L().DirectCount() > 1) Prepare(L().Direct(1));
  // One full pass of all cases over one login on one host. An ASSERT failure ends only this pass,
  // since it returns from the lambda.
  auto pass = [&](bool root, const lab::Host& h) {
    auto ex = Make(root, &h);
    ASSERT_TRUE(ex);
    // Whatever the first transfer and script leave for good (the staging file's home,
    // sudo's records) is made before any snapshot.
    {
      auto warm = NewTaskWrite("x", W("warm"), "", false, "");
      warm->SetExecutor(ex);
      ASSERT_OK(warm->Execute(Context::Background(), logger::Default()));
      ASSERT_OK(warm->Rollback(Context::Background(), logger::Default()));
      // A throwaway script as the owner, for the same reason, since later cases run scripts as
      // that user.
      ASSERT_OK(ex->ExecScript(Context::Background(), kOwner, "true").err);
    }
    for (const LabCase& c : cases) {
      // Names the login, host and case in any failure message.
      SCOPED_TRACE(std::string(root ? "root on " : "sudo user on ") + h.name + ": " + c.name);
      if (!c.prepare.empty()) Sh(h, c.prepare);
      // Taken after prepare, so the case's own setup is part of the baseline.
      const auto before = Snapshot(h);
      auto task = c.make();
      task->SetExecutor(ex);
      Error err = task->Execute(Context::Background(), logger::Default());
      if (!c.exec_err.empty()) {
        ASSERT_TRUE(err);
        EXPECT_NE(err.Message().find(c.exec_err), std::string::npos) << err.Message();
        // Execute's own cleanup must leave the host exactly as it was.
        EXPECT_EQ(Snapshot(h), before) << "a failed task left changes";
      } else {
        ASSERT_OK(err);
        EXPECT_EQ(Sh(h, c.check), c.want);
        // Kinds without a rollback skip the comparison, and the reset below removes their change.
        if (c.has_rollback) {
          ASSERT_OK(task->Rollback(Context::Background(), logger::Default()));
          EXPECT_EQ(Snapshot(h), before) << "the rollback left changes";
        }
      }
      // Runs after every case, failed or not, so the next case starts from the base state.
      Sh(h, kReset);
    }
  };
  if (L().DirectCount() > 1) {
    // The sudo pass runs on the second host at the same time. std::cref hands the thread a
    // reference to the lab's host rather than a copy.
    std::thread sudo_pass(pass, false, std::cref(L().Direct(1)));
    pass(true, H());
    sudo_pass.join();
  } else {
    // With one host, the passes run one after the other, since both use the same work directory.
    pass(true, H());
    pass(false, H());
  }
}

// A parent one task made on the way, reached by another task through a link: the maker's
// rollback removes its own entry and leaves the parent, with what the other put there.
TEST_F(FilesLab, ParentMadeOnTheWayKeepsWhatAnotherPutThereThroughALink) {
  auto ex = Make(true);
  ASSERT_TRUE(ex);
  // The link is made before its target db exists.
  Sh("ln -s /srv/halyx-files/db /srv/halyx-files/link");
  // a makes db on the way, plus its entry db/a.
  auto a = NewTaskMkdir(kOwner, "755", {W("db/a")});
  // Through the link, db is already there, so b makes only b.
  auto b = NewTaskMkdir(kOwner, "755", {W("link/b")});
  a->SetExecutor(ex);
  b->SetExecutor(ex);
  ASSERT_OK(a->Execute(Context::Background(), logger::Default()));
  ASSERT_OK(b->Execute(Context::Background(), logger::Default()));
  // This content, which b's rollback did not make, is put into b through the link.
  Sh("echo data > /srv/halyx-files/link/b/f");
  // a's rollback removes db/a, finds db in use by b, and so leaves db in place.
  ASSERT_OK(a->Rollback(Context::Background(), logger::Default()));
  EXPECT_EQ(Sh("cd /srv/halyx-files && cat db/b/f && ls -A db"), "data\nb");
  // b's rollback removes db/b with its file through the link and leaves db, which b did not make.
  ASSERT_OK(b->Rollback(Context::Background(), logger::Default()));
  // The parent stays, empty: the task that made it found it in use, the other found it there.
  EXPECT_EQ(Sh("cd /srv/halyx-files && ls -A . db"), ".:\ndb\nlink\nown\n\ndb:");
}

}  // namespace
}  // namespace halyx::taskv2
