// Command texts of the file and directory task kinds, run and rolled back against scripted
// host answers.
#include "internal/task/taskv2/files.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>

#include "internal/errx/error.h"
#include "test/testing/fake_executor.h"
#include "test/testing/testing.h"

namespace halyx::taskv2 {
namespace {

// One scripted host answer, handed to FakeExecutor::On: a command matching `pattern` gets `output`
// and exit `status`. A non-zero status shows up in the task's error, for example {"^cp ", "cp: no
// such file", 1} gives "exit status 1.err: cp: no such file".
struct Rule {
  std::string pattern, output;
  int status;
};

// One table row: a name for the trace, the task to run, the host answers, and the expected
// commands and error messages of Execute and then of Rollback. An empty error string means the
// step must succeed.
struct Case {
  const char* name;
  // A factory rather than a task, so each run of the table starts from a fresh task with no state
  // left over from an earlier run.
  std::function<TaskPtr()> make;
  std::vector<Rule> rules;
  // Compared after Normalised and cut to each command's first line, in the order the executor saw
  // them. Any cleanup that Execute does after a failure appears here too.
  std::vector<std::string> exec_cmds;
  std::string exec_err;
  std::vector<std::string> rollback_cmds;  // only checked when Execute succeeded
  // Most rows leave this out, so it is empty and the rollback must succeed.
  std::string rollback_err;
};

// A transfer's local side is a random temporary name.
std::vector<std::string> Normalised(std::vector<std::string> cmds) {
  // Only commands that begin with "transfer" and whose source is a halyx-write temporary are
  // rewritten. For example "transfer /tmp/halyx-write-a1 /t" becomes "transfer TMP /t", which is
  // what the write rows expect.
  for (auto& c : cmds)
    RE2::GlobalReplace(&c, R"(^transfer \S+/halyx-write-[\w-]+ )", "transfer TMP ");
  // `cmds` is taken by value, so the caller's vector is left as it was.
  return cmds;
}

// The probe that copy runs on its target first. When a rule answers "1", the target counts as
// already there and rollback leaves it. In the unscripted copy rows, rollback removes the copy.
const char kExistsT[] = "[ -e '/t' ] && echo 1 || echo 0";

// The expected text for an entry directory. If the directory is there, the owner must be able to
// cd into it, and otherwise "deny" is printed, which Execute turns into "can not access dir". If
// it is missing, it is made, given to the owner and the owner's primary group, set to the mode,
// and "ok" is printed. In the rows, an "ok" answer marks a directory as made and an empty answer
// as found.
std::string MkdirCmd(const std::string& p, const std::string& owner = "omm",
                     const std::string& mode = "750") {
  return "test -d '" + p + "' && (su - '" + owner + "' -c \"cd '" + p +
         "'\" > /dev/null 2>&1 || echo \"deny\") || (mkdir -p '" + p + "' && chown '" + owner +
         "':$(id -g -n '" + owner + "') '" + p + "' && chmod '" + mode + "' '" + p +
         "' && echo \"ok\")";
}

// A directory made on the way to the entries, or a shared entry: made as root makes it.
std::string RootMkdirCmd(const std::string& p, const std::string& mode = "755",
                         const std::string& owner = "omm") {
  // Unlike MkdirCmd there is no chown, so the directory stays root's. Note the argument order: the
  // mode comes before the owner here, while MkdirCmd takes the owner first.
  return "test -d '" + p + "' && (su - '" + owner + "' -c \"cd '" + p +
         "'\" > /dev/null 2>&1 || echo \"deny\") || (mkdir -p '" + p + "' && chmod '" + mode +
         "' '" + p + "' && echo \"ok\")";
}

// The host's answer about a directory before it is removed whole, and the removal.
std::string ResolveCmd(const std::string& p) {
  // Prints three lines only when the path exists: the real path, the owner's name, and "uid:gid
  // mode". A path that is gone prints nothing. Rows with no Resolves rule for an entry therefore
  // get no removal after this command.
  return "if [ -e '" + p + "' ]; then r=$(realpath -e -- '" + p +
         "') && printf '%s\\n' \"$r\" && stat -c '%U' -- \"$r\" && stat -c '%u:%g %a' -- \"$r\"; "
         "fi";
}
// Scripts only the first two lines of the ResolveCmd answer. The quoted path and the closing quote
// in the pattern keep "/opt/db" from matching the question about "/opt/db/app".
Rule Resolves(const std::string& p, const std::string& real, const std::string& owner = "omm") {
  return {"^if \\[ -e '" + RE2::QuoteMeta(p) + "' \\]", real + "\n" + owner, 0};
}
// Removes the real tree only if `p` still resolves to `real`, without crossing into other mounted
// filesystems. If `p` itself is a link, the link goes too, so RmOwnedCmd("/opt/l2", "/srv/real")
// removes /srv/real and then /opt/l2. If the path resolves elsewhere, it prints "changed" and
// exits 1.
std::string RmOwnedCmd(const std::string& p, const std::string& real) {
  return "if [ \"$(realpath -e -- '" + p + "')\" = '" + real +
         "' ]; then rm -rf --one-file-system -- '" + real + "' && { [ ! -L '" + p +
         "' ] || rm -f -- '" + p + "'; }; else echo '" + p +
         " changed while it was removed'; exit 1; fi";
}

// rmdir only removes an empty directory, and a failure is swallowed. Chained with &&, the later
// rmdirs still run while a parent that still holds something stays.
std::string RmdirCmd(const std::string& p) { return "{ rmdir '" + p + "' 2>/dev/null || true; }"; }
// For an empty directory, records its old "uid:gid mode", hands it to 'omm' with `mode`, and
// prints "empty <old>". A directory with entries prints nothing. Execute reads the old values
// back: "empty 0:0 1775" leads to a rollback that chowns to 0:0 and chmods to 1775, while "empty
// root 755" fails the task.
std::string TakeOverCmd(const std::string& p, const std::string& mode = "755") {
  return "[ -n \"$(ls -A '" + p + "' 2>/dev/null)\" ] || { s=$(stat -L -c '%u:%g %a' '" + p +
         "') && chown 'omm':$(id -g -n 'omm') '" + p + "' && chmod '" + mode + "' '" + p +
         "' && echo \"empty $s\"; }";
}
// The same realpath guard as RmOwnedCmd, but find removes only the direct children of `real`, so
// the directory itself stays.
std::string EmptyOwnedCmd(const std::string& p, const std::string& real) {
  return "if [ \"$(realpath -e -- '" + p + "')\" = '" + real + "' ]; then find '" + real +
         "' -mindepth 1 -maxdepth 1 -exec rm -rf --one-file-system -- {} +; else echo '" + p +
         " changed while it was removed'; exit 1; fi";
}

// Prints "dirty" when /d holds any entry and nothing when it is empty. Any other answer, such as
// "dir", fails the extraction with "unexpected answer".
const char kCheckEmptyD[] = R"c(l=$(ls -A -- '/d') && if [ -n "$l" ]; then echo -n dirty; fi)c";
// Empties /d after an extraction into a directory found empty. The three globs match plain names,
// dot names other than . and .., and names starting with two dots. A glob that matches nothing
// stays literal and fails the -e test, while -L keeps dangling links in the count.
const char kEmptyD[] =
    R"c(cd '/d' && for f in * .[!.]* ..?*; do { [ -e "$f" ] || [ -L "$f" ]; } || continue; rm -rf -- "$f"; done)c";

// Built once on first use. In the untar rows, a true third argument runs the emptiness check, and
// a true fourth argument drops tar's -k. In the mkdir rows, a parent with no matching rule counts
// as found and is never removed.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"chown: plain has two blanks after chown",
       [] { return NewTaskChown("omm", "dbgrp", "/a", false); },
       {},
       {"chown  'omm:dbgrp' '/a'"},
       "",
       {}},
      {"chown: recursive",
       [] { return NewTaskChown("omm", "dbgrp", "/a b", true); },
       {},
       {"chown  -R  'omm:dbgrp' '/a b'"},
       "",
       {}},

      {"copy as a user, overriding: the copy goes on rollback",
       [] { return NewTaskCopy("omm", "/f $x", "/t", true); },
       {},
       {kExistsT, R"(su - 'omm' -c "yes | cp '/f \$x' '/t'")"},
       "",
       {R"([ ! -f '/t' ] || rm -f '/t')"}},
      {"copy onto a file that was there: rollback leaves it",
       [] { return NewTaskCopy("", "/f", "/t", false); },
       {{R"(\[ -e)", "1", 0}},
       {kExistsT, "cp '/f' '/t'"},
       "",
       {}},
      {"copy fails: what it may have made goes",
       [] { return NewTaskCopy("", "/f", "/t", false); },
       {{"^cp ", "cp: no such file", 1}},
       {kExistsT, "cp '/f' '/t'", R"([ ! -f '/t' ] || rm -f '/t')"},
       "exit status 1.err: cp: no such file",
       {}},
      {"copy over a file that was there fails: the file stays",
       [] { return NewTaskCopy("", "/f", "/t", true); },
       {{"\\[ -e", "1", 0}, {"cp ", "cp: no space left", 1}},
       {kExistsT, "yes | cp '/f' '/t'"},
       "exit status 1.err: cp: no space left",
       {}},

      {"mkdir: /opt exists, the rest is made; the entry goes whole, the parent only once empty",
       [] { return NewTaskMkdir("omm", "750", {"/opt//db/app/"}); },
       {{"test -d '/opt' ", "", 0},
        {"test -d '/opt/db", "ok", 0},
        Resolves("/opt/db/app", "/opt/db/app")},
       {RootMkdirCmd("/opt"), RootMkdirCmd("/opt/db"), MkdirCmd("/opt/db/app")},
       "",
       {ResolveCmd("/opt/db/app"), RmOwnedCmd("/opt/db/app", "/opt/db/app"), RmdirCmd("/opt/db")}},
      {"mkdir: the spelling is cleaned before the prefixes are taken",
       [] { return NewTaskMkdir("omm", "750", {"/opt/./db/../db/app"}); },
       {{"test -d '/opt' ", "", 0}, {"test -d '/opt/db", "ok", 0}},
       {RootMkdirCmd("/opt"), RootMkdirCmd("/opt/db"), MkdirCmd("/opt/db/app")},
       "",
       {ResolveCmd("/opt/db/app"), RmdirCmd("/opt/db")}},
      {"mkdir: parents made on the way go deepest first, once empty",
       [] {
         // There are no Resolves rules, so the entries' ResolveCmd calls answer nothing and
         // nothing is removed whole. The made parents go in one command, deepest first: /n/a
         // before /n, then /m.
         return NewTaskMkdir("omm", "750", {"/n/a/b", "/m/c"});
       },
       {{"test -d", "ok", 0}},
       {RootMkdirCmd("/n"), RootMkdirCmd("/n/a"), MkdirCmd("/n/a/b"), RootMkdirCmd("/m"),
        MkdirCmd("/m/c")},
       "",
       {ResolveCmd("/n/a/b"), ResolveCmd("/m/c"),
        RmdirCmd("/n/a") + " && " + RmdirCmd("/n") + " && " + RmdirCmd("/m")}},
      {"mkdir: a parent inside another entry is the owner's, as the entry",
       [] {
         // /t is both an entry and a prefix of /t/h/bin, so its MkdirCmd runs twice. /t/h is made
         // with the entry's owner and mode. /t matches no rule and counts as found, so rollback
         // only tries rmdir on /t/h.
         return NewTaskMkdir("omm", "755", {"/t", "/t/h/bin"});
       },
       {{"test -d '/t/h", "ok", 0}, Resolves("/t/h/bin", "/t/h/bin")},
       {MkdirCmd("/t", "omm", "755"), MkdirCmd("/t", "omm", "755"), MkdirCmd("/t/h", "omm", "755"),
        MkdirCmd("/t/h/bin", "omm", "755")},
       "",
       {ResolveCmd("/t/h/bin"), RmOwnedCmd("/t/h/bin", "/t/h/bin"), RmdirCmd("/t/h")}},
      {"mkdir shared: the entry is root's with the mode, and goes only once empty",
       [] { return NewTaskMkdir("omm", "1777", {"/c/core"}, false, true); },
       {{"test -d '/c", "ok", 0}},
       {RootMkdirCmd("/c"), RootMkdirCmd("/c/core", "1777")},
       "",
       {RmdirCmd("/c/core") + " && " + RmdirCmd("/c")}},
      {"mkdir shared: one that is there must be enterable by the owner",
       [] { return NewTaskMkdir("omm", "1777", {"/c/core"}, false, true); },
       {{"test -d '/c/core'", "deny", 0}},
       {RootMkdirCmd("/c"), RootMkdirCmd("/c/core", "1777")},
       "can not access dir: /c/core",
       {}},
      {"mkdir rollback: a made directory replaced by a link to a system directory stays",
       [] { return NewTaskMkdir("omm", "750", {"/opt/db"}); },
       {{"test -d '/opt' ", "", 0}, {"test -d '/opt/db", "ok", 0}, Resolves("/opt/db", "/usr/lib")},
       {RootMkdirCmd("/opt"), MkdirCmd("/opt/db")},
       "",
       {ResolveCmd("/opt/db")},
       "[HALYX-50000] execute error: rm dir /opt/db: refuse to remove /opt/db (it is /usr/lib): "
       "refuse to remove /usr/lib: \"/usr/lib\" is a system directory or holds one"},
      {"mkdir rollback: a made directory that now belongs to another user stays",
       [] { return NewTaskMkdir("omm", "750", {"/opt/db"}); },
       {{"test -d '/opt' ", "", 0},
        {"test -d '/opt/db", "ok", 0},
        Resolves("/opt/db", "/srv/x", "postgres")},
       {RootMkdirCmd("/opt"), MkdirCmd("/opt/db")},
       "",
       {ResolveCmd("/opt/db")},
       "[HALYX-50000] execute error: rm dir /opt/db: refuse to remove /opt/db: /srv/x belongs to "
       "postgres, not omm"},
      {"mkdir: an empty entry that is there stays as it is (a host-wide core directory)",
       [] { return NewTaskMkdir("omm", "750", {"/data/core"}); },
       {{"ls -A", "empty 0:0 755", 0}},
       {RootMkdirCmd("/data"), MkdirCmd("/data/core")},
       "",
       {}},
      {"mkdir taking over: an empty entry becomes the owner's, and gets its own back",
       [] { return NewTaskMkdir("omm", "755", {"/opt/app"}, true); },
       {{"ls -A '/opt/app'", "empty 0:0 1775", 0}, Resolves("/opt/app", "/opt/app")},
       {RootMkdirCmd("/opt"), MkdirCmd("/opt/app", "omm", "755"), TakeOverCmd("/opt/app")},
       "",
       {ResolveCmd("/opt/app"), EmptyOwnedCmd("/opt/app", "/opt/app"),
        "if [ -d '/opt/app' ]; then chown '0:0' '/opt/app' && chmod '1775' '/opt/app'; fi"}},
      {"mkdir taking over: an entry that is not empty stays as it is",
       [] { return NewTaskMkdir("omm", "755", {"/opt"}, true); },
       {},
       {MkdirCmd("/opt", "omm", "755"), TakeOverCmd("/opt")},
       "",
       {}},
      {"mkdir taking over: an odd answer fails the task",
       [] { return NewTaskMkdir("omm", "755", {"/opt"}, true); },
       {{"ls -A", "empty root 755", 0}},
       {MkdirCmd("/opt", "omm", "755"), TakeOverCmd("/opt")},
       "take over /opt: unexpected answer \"empty root 755\"",
       {}},
      {"mkdir taking over: a later entry fails, the one taken over gets its own back at once",
       [] {
         // /e is taken over from 12:34 750. When /f is denied, Execute itself empties /e and
         // restores its owner and mode before returning /f's error, so there is no rollback to
         // check.
         return NewTaskMkdir("omm", "755", {"/e", "/f"}, true);
       },
       {{"ls -A '/e'", "empty 12:34 750", 0}, {"test -d '/f'", "deny", 0}, Resolves("/e", "/e")},
       {MkdirCmd("/e", "omm", "755"), TakeOverCmd("/e"), MkdirCmd("/f", "omm", "755"),
        ResolveCmd("/e"), EmptyOwnedCmd("/e", "/e"),
        "if [ -d '/e' ]; then chown '12:34' '/e' && chmod '750' '/e'; fi"},
       "can not access dir: /f",
       {}},
      {"mkdir: relative entry",
       [] { return NewTaskMkdir("omm", "750", {"data/x"}); },
       {},
       {},
       "[HALYX-4005] dir is a relative path: 'data/x'",
       {}},
      {"mkdir: empty entry",
       [] { return NewTaskMkdir("omm", "750", {""}); },
       {},
       {},
       "[HALYX-4005] dir is a relative path: ''",
       {}},
      {"mkdir: comma",
       [] { return NewTaskMkdir("omm", "750", {"/data,x"}); },
       {},
       {},
       "[HALYX-4006] dir name contains invalid characters: /data,x",
       {}},
      {"mkdir: a directory the owner may not enter",
       [] { return NewTaskMkdir("omm", "750", {"/data/x"}); },
       {{"test -d '/data' ", "deny", 0}},
       {RootMkdirCmd("/data")},
       "can not access dir: /data",
       {}},
      {"mkdir: a later entry fails: what was made before is removed at once",
       [] {
         // /n2's mkdir exits 1. Before returning that error, Execute resolves /n1 and removes it
         // whole.
         return NewTaskMkdir("omm", "750", {"/n1", "/n2"});
       },
       {{"test -d '/n1'", "ok", 0},
        {"test -d '/n2'", "mkdir: read-only", 1},
        Resolves("/n1", "/n1")},
       {MkdirCmd("/n1"), MkdirCmd("/n2"), ResolveCmd("/n1"), RmOwnedCmd("/n1", "/n1")},
       "[HALYX-50000] execute error: mkdir /n2: exit status 1.err: mkdir: read-only",
       {}},
      {"mkdir: two entries made, both undone",
       [] {
         // Both entries are resolved first, then removed in one command joined by &&, in the order
         // they were given. "/b.c" shows that a dot passes validation.
         return NewTaskMkdir("omm", "700", {"/a", "/b.c"});
       },
       {{"test -d", "ok", 0}, Resolves("/a", "/a"), Resolves("/b.c", "/b.c")},
       {MkdirCmd("/a", "omm", "700"), MkdirCmd("/b.c", "omm", "700")},
       "",
       {ResolveCmd("/a"), ResolveCmd("/b.c"),
        RmOwnedCmd("/a", "/a") + " && " + RmOwnedCmd("/b.c", "/b.c")}},
      {"mkdir: an entry that fails path validation is never made",
       [] { return NewTaskMkdir("omm", "700", {"/b c"}); },
       {},
       {},
       "[HALYX-50206] there are illegal characters in the path: /b c",
       {}},

      {"rm files",
       [] {
         // All paths go to a single rm -rf, each single-quoted, with an embedded quote written as
         // '\''.
         return NewTaskRmFile({"/a", "/b c", "/d'e"});
       },
       {},
       {R"(rm -rf '/a' '/b c' '/d'\''e')"},
       "",
       {}},
      {"rm user files",
       [] { return NewTaskRmUserFiles("omm", "/tmp"); },
       {},
       {R"(if [ -d '/tmp' ] && id -u 'omm' >/dev/null 2>&1; then find '/tmp' -user 'omm' -exec rm -f {} \;; fi)"},
       "",
       {}},

      {"touch as another user",
       [] { return NewTaskTouch("omm", "/d/f", "600"); },
       {},
       {"[ -e '/d/f' ] && echo 1 || echo 0",
        R"(su - 'omm' -c 'touch '\''/d/f'\'' && chmod '\''600'\'' '\''/d/f'\''')"},
       "",
       {"rm -f '/d/f'"}},
      {"touch as the connection user runs without su",
       [] { return NewTaskTouch("root", "/f", "644"); },
       {},
       {"[ -e '/f' ] && echo 1 || echo 0", "touch '/f' && chmod '644' '/f'"},
       "",
       {"rm -f '/f'"}},
      {"touch of a file that was there: rollback leaves it",
       [] { return NewTaskTouch("", "/f", "644"); },
       {{R"(\[ -e)", "1", 0}},
       {"[ -e '/f' ] && echo 1 || echo 0", "touch '/f' && chmod '644' '/f'"},
       "",
       {}},

      {"untar into an empty directory: rollback empties it",
       [] { return NewTaskUntar("/p/a.tar.gz", "/d", true, false, 1); },
       {},
       {kCheckEmptyD, "tar -x -p -f '/p/a.tar.gz' -C '/d' -k --strip-components 1"},
       "",
       {kEmptyD}},
      {"untar into an empty directory fails half-way: what it added is removed at once",
       [] { return NewTaskUntar("/a.tar", "/d", true, false, 0); },
       {{"^tar", "tar: interrupted", 130}},
       {kCheckEmptyD, "tar -x -p -f '/a.tar' -C '/d' -k", kEmptyD},
       "exit status 130.err: tar: interrupted",
       {}},
      {"untar: an odd answer to the emptiness check leaves the directory",
       [] { return NewTaskUntar("/a.tar", "/d", true, false, 0); },
       {{"ls -A", "dir", 0}},
       {kCheckEmptyD},
       "check that /d is empty: unexpected answer \"dir\"",
       {}},
      {"untar into a directory that is not empty",
       [] { return NewTaskUntar("/a.tar", "/d", true, true, 0); },
       {{"ls -A", "dirty", 0}},
       {kCheckEmptyD},
       "[HALYX-50207] dir '/d' not empty",
       {}},
      {"untar beside old entries: rollback keeps them by literal name",
       [] { return NewTaskUntar("/a.tar", "/d", false, true, 0); },
       {{"find", std::string("a\0b c\0*.x\0", 10), 0}},
       {R"c(cd '/d' && find . -mindepth 1 -maxdepth 1 -printf '%P\0')c",
        "tar -x -p -f '/a.tar' -C '/d'"},
       "",
       {R"c(cd '/d' && for f in * .[!.]* ..?*; do { [ -e "$f" ] || [ -L "$f" ]; } || continue; case "$f" in 'a'|'b c'|'*.x') ;; *) rm -rf -- "$f";; esac; done)c"}},
      {"untar fails half-way: what it added is removed at once",
       [] { return NewTaskUntar("/a.tar", "/d", false, false, 0); },
       {{"find", std::string("old\0", 4), 0}, {"^tar", "tar: disk full", 2}},
       {R"c(cd '/d' && find . -mindepth 1 -maxdepth 1 -printf '%P\0')c",
        "tar -x -p -f '/a.tar' -C '/d' -k",
        R"c(cd '/d' && for f in * .[!.]* ..?*; do { [ -e "$f" ] || [ -L "$f" ]; } || continue; case "$f" in 'old') ;; *) rm -rf -- "$f";; esac; done)c"},
       "exit status 2.err: tar: disk full",
       {}},
      {"untar: a target that fails path validation is never removed",
       [] { return NewTaskUntar("/a.tar", "/d;x", true, false, 0); },
       {},
       {R"c(l=$(ls -A -- '/d;x') && if [ -n "$l" ]; then echo -n dirty; fi)c",
        "tar -x -p -f '/a.tar' -C '/d;x' -k"},
       "",
       {},
       "refuse to remove /d;x: [HALYX-50206] there are illegal characters in the path: /d;x"},

      {"write: the bytes travel as a file, then owner and mode",
       [] { return NewTaskWrite("k=v\n", "/t", "omm", true, "600"); },
       {},
       {"[ -f '/t' ] && echo 1 || echo 0", "transfer TMP /t",
        "chown 'omm':$(id -g -n 'omm') '/t' && chmod '600' '/t'"},
       "",
       {R"([ ! -f '/t' ] || rm -f '/t')"}},
      {"write: a file whose owner cannot be set goes again at once",
       [] { return NewTaskWrite("k=v\n", "/t", "omm", true, "600"); },
       {{"^chown", "chown: invalid user", 1}},
       {"[ -f '/t' ] && echo 1 || echo 0", "transfer TMP /t",
        "chown 'omm':$(id -g -n 'omm') '/t' && chmod '600' '/t'", R"([ ! -f '/t' ] || rm -f '/t')"},
       "exit status 1.err: chown: invalid user",
       {}},
      {"touch: a file whose mode cannot be set goes again at once",
       [] { return NewTaskTouch("", "/f", "644"); },
       {{"^touch", "chmod: denied", 1}},
       {"[ -e '/f' ] && echo 1 || echo 0", "touch '/f' && chmod '644' '/f'", "rm -f '/f'"},
       "exit status 1.err: chmod: denied",
       {}},
      {"untar: a rollback never empties a system directory",
       [] { return NewTaskUntar("/a.tar", "/usr/local", false, false, 0); },
       {},
       {R"c(cd '/usr/local' && find . -mindepth 1 -maxdepth 1 -printf '%P\0')c",
        "tar -x -p -f '/a.tar' -C '/usr/local' -k"},
       "",
       {},
       "refuse to remove /usr/local: \"/usr/local\" is a system directory or holds one"},
      {"write onto an existing file with the check",
       [] { return NewTaskWrite("x", "/t", "", true, ""); },
       {{R"(\[ -f)", "1", 0}},
       {"[ -f '/t' ] && echo 1 || echo 0"},
       "[HALYX-50211] file /t already exists",
       {}},
      {"write over an existing file without the check: rollback leaves it",
       [] { return NewTaskWrite("x", "/t", "", false, ""); },
       {{R"(\[ -f)", "1", 0}},
       {"[ -f '/t' ] && echo 1 || echo 0", "transfer TMP /t"},
       "",
       {}},
      {"write with an empty target does nothing",
       [] { return NewTaskWrite("x", "", "", true, ""); },
       {},
       {},
       "",
       {}},

      {"save upgrade version runs a script as the user",
       [] { return NewTaskSaveUpgradeVersion("omm", "/a/version.cfg", "/a/upgrade_version"); },
       {},
       {"script[omm]: #!/usr/bin/env bash"},
       "",
       {}},
  };
  return cases;
}

// Each row gets a fresh executor with its own rules, then Execute runs and its error message and
// commands are compared.
TEST(FilesTest, Commands) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto ex = std::make_shared<testing::FakeExecutor>();
    for (const auto& r : c.rules) ex->On(r.pattern, r.output, r.status);
    auto task = c.make();
    task->SetExecutor(ex);
    auto lg = logger::Default();
    Error err = task->Execute(Context::Background(), lg);
    EXPECT_EQ(err ? err.Message() : "", c.exec_err);
    auto cmds = Normalised(ex->Commands());
    // Multi-line commands, such as the upgrade-version script, compare by their first line only.
    for (auto& cmd : cmds) cmd = cmd.substr(0, cmd.find('\n'));
    EXPECT_EQ(cmds, c.exec_cmds);
    // A failed Execute has already cleaned up after itself, and that cleanup is in exec_cmds.
    if (err) continue;
    // Cleared so that only the rollback's own commands are compared next.
    ex->ClearCommands();
    Error rb = task->Rollback(Context::Background(), lg);
    EXPECT_EQ(rb ? rb.Message() : "", c.rollback_err);
    // Rollback commands are compared whole, with no normalising or cutting.
    EXPECT_EQ(ex->Commands(), c.rollback_cmds);
  }
}

// Two chains on one host that both need a missing parent: the first makes it, the second
// finds it, whatever spelling it was given. Each rollback removes its own entry whole; the
// parent goes only once empty, and only by its maker: the second found it there, and what
// another task made (and may since have been made again by someone else) is not its own.
TEST(FilesTest, ParentMadeOnTheWayGoesOnlyOnceEmpty) {
  // Each spelling cleans to /data/a/y, so the second task must see /data/a as the parent the first
  // task made.
  for (const char* second : {"/data/a/y", "/data/./a/y", "/data//a/b/../y/"}) {
    // Both rollback orders must give the same commands.
    for (bool maker_first : {true, false}) {
      SCOPED_TRACE(std::string(second) + (maker_first ? " maker first" : " maker last"));
      // Both fakes get the same address, modelling two chains on one host.
      auto a = std::make_shared<testing::FakeExecutor>("192.0.2.77");
      auto b = std::make_shared<testing::FakeExecutor>("192.0.2.77");
      // /data answers empty, so it is found. Everything else answers "ok", so a makes /data/a and
      // /data/a/x.
      a->On("^test -d '/data' ", "").On("^test -d ", "ok");
      // b finds both /data and /data/a there, so it made only its entry.
      b->On("^test -d '/data' ", "").On("^test -d '/data/a' ", "").On("^test -d ", "ok");
      a->On(Resolves("/data/a/x", "").pattern, "/data/a/x\nomm")
          .On(Resolves("/data/a", "").pattern, "/data/a\nomm");
      // b's entry belongs to omm2, the owner that tb is built with.
      b->On(Resolves("/data/a/y", "").pattern, "/data/a/y\nomm2")
          .On(Resolves("/data/a", "").pattern, "/data/a\nomm");
      auto ta = NewTaskMkdir("omm", "755", {"/data/a/x"});
      auto tb = NewTaskMkdir("omm2", "755", {second});
      ta->SetExecutor(a);
      tb->SetExecutor(b);
      auto lg = logger::Default();
      ASSERT_OK(ta->Execute(Context::Background(), lg));
      ASSERT_OK(tb->Execute(Context::Background(), lg));
      a->ClearCommands();
      b->ClearCommands();
      // Either task may roll back first.
      for (auto* t : maker_first ? std::vector<Task*>{ta.get(), tb.get()}
                                 : std::vector<Task*>{tb.get(), ta.get()}) {
        ASSERT_OK(t->Rollback(Context::Background(), lg));
      }
      // a removes its entry whole, then tries rmdir on /data/a, which succeeds only once nothing
      // is left in it.
      EXPECT_EQ(a->Commands(), (std::vector<std::string>{ResolveCmd("/data/a/x"),
                                                         RmOwnedCmd("/data/a/x", "/data/a/x"),
                                                         RmdirCmd("/data/a")}));
      // b never touches /data/a, because it found that directory rather than making it.
      EXPECT_EQ(b->Commands(), (std::vector<std::string>{ResolveCmd("/data/a/y"),
                                                         RmOwnedCmd("/data/a/y", "/data/a/y")}));
    }
  }
}

// What a Mkdir leaves for the install's record: the topmost directory it made per entry,
// and the entries it found there and empty and took over (parents are never looked into).
TEST(FilesTest, MkdirTellsWhatItMadeAndTookOver) {
  auto ex = std::make_shared<testing::FakeExecutor>("192.0.2.78");
  // "^test -d '/srv/new'" matches both /srv/new and /srv/new/a, so both are made, while /srv
  // matches no rule and counts as found. /srv/full answers the take-over probe with nothing, so it
  // stays as it is.
  ex->On("^test -d '/srv/new'", "ok")
      .On("ls -A '/srv/empty'", "empty 0:0 755")
      .On("ls -A '/srv/full'", "");
  auto task = NewTaskMkdir("omm", "750", {"/srv/new/a", "/srv/empty", "/srv/full"}, true);
  task->SetExecutor(ex);
  ASSERT_OK(task->Execute(Context::Background(), logger::Default()));
  // Only the topmost made directory is recorded, /srv/new and not /srv/new/a.
  EXPECT_EQ(task->ActualDirs(), std::vector<std::string>{"/srv/new"});
  EXPECT_EQ(task->TakenOver(), std::vector<std::string>{"/srv/empty"});
  // The take-over probe is never run on a parent such as /srv.
  for (const auto& cmd : ex->Commands()) EXPECT_EQ(cmd.find("ls -A '/srv'"), std::string::npos);
  ASSERT_OK(task->Rollback(Context::Background(), logger::Default()));
  // After the rollback, neither list is reported any more.
  EXPECT_TRUE(task->ActualDirs().empty());
  EXPECT_TRUE(task->TakenOver().empty());

  // A task that fails after taking a directory over gave it back: it does not claim it.
  auto failed = NewTaskMkdir("omm", "750", {"/srv/empty", "relative"}, true);
  failed->SetExecutor(ex);
  // A set Error converts to true.
  ASSERT_TRUE(failed->Execute(Context::Background(), logger::Default()));
  EXPECT_TRUE(failed->TakenOver().empty());
}

// The must-be-empty check of an extraction answered nothing usable (its context was
// cancelled by another node's failure while the host said "dirty"): the directory holds
// someone else's files and is left as it is.
TEST(FilesTest, UnansweredEmptinessCheckLeavesTheDirectory) {
  auto ex = std::make_shared<testing::FakeExecutor>();
  // Every emptiness check fails with a cancelled context rather than an answer.
  ex->OnError("ls -A", context::Canceled());
  auto task = NewTaskUntar("/a.tar", "/d", true, false, 0);
  task->SetExecutor(ex);
  auto lg = logger::Default();
  Error err = task->Execute(Context::Background(), lg);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errx::Is(err, context::Canceled())) << err.Message();
  // tar never ran, because the check gave no usable answer.
  EXPECT_EQ(ex->Commands(), std::vector<std::string>{kCheckEmptyD});
  ex->ClearCommands();
  ASSERT_OK(task->Rollback(Context::Background(), lg));
  // Without a known-empty answer the directory is not emptied, so the rollback runs nothing.
  EXPECT_TRUE(ex->Commands().empty());
}

// The uninstall's removal: each directory as the host resolves it, only its owner's.
TEST(FilesTest, OwnedDirsAreResolvedOnTheHost) {
  auto ex = std::make_shared<testing::FakeExecutor>();
  // Each answer tests one refusal: /opt/b/tmp resolves to root's /tmp, /opt/other is postgres's,
  // and /opt/odd answers a single line. /opt/gone has no rule, so it answers nothing and is
  // skipped without an error.
  ex->On(Resolves("/opt/b/tmp", "/").pattern, "/tmp\nroot")  // base_dir a link to /
      .On(Resolves("/opt/l2", "/srv/real").pattern, "/srv/real\nomm")
      .On(Resolves("/opt/other", "/opt/other").pattern, "/opt/other\npostgres")
      .On(Resolves("/opt/odd", "").pattern, "x");
  // "/" is refused before any host question, while the other refusals still let /opt/l2 be
  // removed.
  Error err =
      RemoveOwnedDirs(Context::Background(), *ex,
                      {"/opt/b/tmp", "/opt/l2", "/opt/gone", "/opt/other", "/opt/odd", "/"}, "omm");
  // All refusals come back in one error, and each is checked for below.
  ASSERT_TRUE(err);
  for (const char* want :
       {"refuse to remove /opt/b/tmp (it is /tmp)", "/opt/other belongs to postgres, not omm",
        "refuse to remove /opt/odd: unexpected answer \"x\"", "refuse to remove \"/\""}) {
    EXPECT_NE(err.Message().find(want), std::string::npos) << want << " in " << err.Message();
  }
  // Only the link's directory goes, with the link; nothing is asked about "/".
  EXPECT_EQ(ex->Commands(),
            (std::vector<std::string>{ResolveCmd("/opt/b/tmp"), ResolveCmd("/opt/l2"),
                                      ResolveCmd("/opt/gone"), ResolveCmd("/opt/other"),
                                      ResolveCmd("/opt/odd"), RmOwnedCmd("/opt/l2", "/srv/real")}));
}

// A directory that the list also names inside another (a log directory the install found,
// and the instance's directory in it) goes with its parent, in one removal that can succeed.
TEST(FilesTest, OwnedDirInsideAnotherGoesWithIt) {
  // /opt/log/dn_1 lies below /opt/log, so it goes with it and needs no removal of its own.
  // /opt/log2 shares the prefix text but is not below /opt/log, so it is removed separately.
  auto ex = std::make_shared<testing::FakeExecutor>();
  ex->On(Resolves("/opt/log", "/opt/log").pattern, "/opt/log\nomm")
      .On(Resolves("/opt/log/dn_1", "/opt/log/dn_1").pattern, "/opt/log/dn_1\nomm")
      .On(Resolves("/opt/log2", "/opt/log2").pattern, "/opt/log2\nomm");
  ASSERT_OK(RemoveOwnedDirs(Context::Background(), *ex, {"/opt/log", "/opt/log/dn_1", "/opt/log2"},
                            "omm"));
  EXPECT_EQ(
      ex->Commands(),
      (std::vector<std::string>{
          ResolveCmd("/opt/log"), ResolveCmd("/opt/log/dn_1"), ResolveCmd("/opt/log2"),
          RmOwnedCmd("/opt/log", "/opt/log") + " && " + RmOwnedCmd("/opt/log2", "/opt/log2")}));
}

// A directory that stays loses only what is inside it, checked as a removal is.
TEST(FilesTest, EmptiedDirsAreResolvedOnTheHost) {
  auto ex = std::make_shared<testing::FakeExecutor>();
  // /opt/data resolves to a directory on another mount owned by omm, so it is emptied by its real
  // path /mnt/d1/data.
  ex->On(Resolves("/opt/data", "").pattern, "/mnt/d1/data\nomm")
      .On(Resolves("/opt/other", "").pattern, "/opt/other\npostgres");
  Error err = EmptyOwnedDirs(Context::Background(), *ex, {"/opt/data", "/opt/other"}, "omm");
  ASSERT_TRUE(err);
  // The one refusal is the whole error, while /opt/data is still emptied.
  EXPECT_EQ(err.Message(), "refuse to remove /opt/other: /opt/other belongs to postgres, not omm");
  EXPECT_EQ(ex->Commands(),
            (std::vector<std::string>{ResolveCmd("/opt/data"), ResolveCmd("/opt/other"),
                                      EmptyOwnedCmd("/opt/data", "/mnt/d1/data")}));
}

TEST(FilesTest, WrittenBytesArriveWhole) {
  auto ex = std::make_shared<testing::FakeExecutor>();
  // The explicit length 5 keeps the NUL, the newline and the 0xff byte in the string.
  const std::string bytes("a\0b\n\xff", 5);
  auto task = NewTaskWrite(bytes, "/etc/x.conf", "", false, "");
  task->SetExecutor(ex);
  ASSERT_OK(task->Execute(Context::Background(), logger::Default()));
  // Transferred gives back what reached the target, which must match the input byte for byte.
  EXPECT_EQ(ex->Transferred("/etc/x.conf"), bytes);
}

TEST(FilesTest, Strings) {
  // "create file ." and "create file /" show that Touch names the last part of the cleaned path.
  // SaveUpgradeVersion names upgrade_version even with empty arguments.
  const std::pair<TaskPtr, std::string> cases[] = {
      {NewTaskChown("omm", "g", "/a", true), "change /a owner to omm"},
      {NewTaskCopy("", "/f", "/t", false), "copy /f to /t"},
      {NewTaskMkdir("omm", "750", {"/a", "/b"}), "make dir(s): /a,/b"},
      {NewTaskRmFile({"/a", "/b"}), "remove files: /a,/b"},
      {NewTaskRmUserFiles("omm", "/d"), "remove omm's files in /d"},
      {NewTaskTouch("", "/a/b.flag", "600"), "create file b.flag"},
      {NewTaskTouch("", "", "600"), "create file ."},
      {NewTaskTouch("", "///", "600"), "create file /"},
      {NewTaskUntar("/p/kernel.tar.bz2", "/app", false, false, 0),
       "extract kernel.tar.bz2 to dir /app"},
      {NewTaskWrite("", "/t", "", false, ""), "write file /t"},
      {NewTaskSaveUpgradeVersion("", "", ""), "save version to upgrade_version"},
  };
  for (const auto& [task, want] : cases) EXPECT_EQ(task->String(), want);
}

}  // namespace
}  // namespace halyx::taskv2
