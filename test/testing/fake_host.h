#pragma once
// A fake host with state, for tests that judge what a run leaves on a host rather than which
// commands it sent: users, groups, directories and files (owner, mode, lines), crontabs and
// the kernel's core settings. Each command the uninstall (and the removals it shares with a
// rollback) sends is read by a model of what it does on a real host, which changes the
// state and answers as the host would. A model reads a command whole, not by how it starts:
// a command no model reads to its end is answered with a failure and listed in `Unread`, so
// a test sees at once when a command text changed.
//
// Faults: `FailCall(n, mode)` makes the n-th call (Exec or ExecScript, counted from 0 on
// this host) fail, either before it changes anything (`kFailBefore`: the command's own
// failure, status 1) or after its change was made (`kLostAfter`: the host ran it, and the
// answer was lost, as when the service is killed meanwhile). `ReadOnly(path)` makes every
// change of that path fail (an edit, a removal, a directory made in it), as a read-only mount
// does; each command answers that as its own text would on a host.
//
// The state compares with ==, and `Dump` shows it one entry a line for a test's message.
//
// Thread safety: every method may be called from any thread at once.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/executor/executor.h"

namespace halyx::testing {

struct FakeHostState {
  struct User {
    std::string uid, gid, home;
    bool operator==(const User&) const = default;
  };
  struct Entry {
    bool dir = false;
    std::string uid = "0", gid = "0", mode = "755";
    std::vector<std::string> lines;  // a file's text
    bool operator==(const Entry&) const = default;
  };
  std::map<std::string, User> users;
  std::map<std::string, std::string> groups;  // name, gid
  std::map<std::string, Entry> fs;            // by clean absolute path; "/" is implied
  std::map<std::string, std::vector<std::string>> crontabs;
  std::string core_pattern = "core", core_uses_pid = "0";

  bool operator==(const FakeHostState&) const = default;
  std::string Dump() const;

  // Helpers to lay a host out; parents are made as root 755 where missing.
  void Dir(const std::string& path, const std::string& uid = "0", const std::string& gid = "0",
           const std::string& mode = "755");
  void File(const std::string& path, std::vector<std::string> lines, const std::string& uid = "0",
            const std::string& gid = "0", const std::string& mode = "644");
  void AddUser(const std::string& name, const std::string& uid, const std::string& home);
  // Whether anything lies inside `path`.
  bool HasInside(const std::string& path) const;
  // Removes `path` and everything inside it.
  void Erase(const std::string& path);
  // The name of the user with `uid`, or "UNKNOWN".
  std::string OwnerName(const std::string& uid) const;
};

class FakeHost : public executor::Executor {
 public:
  enum FaultMode { kFailBefore, kLostAfter };

  explicit FakeHost(std::string host, FakeHostState state = {});

  FakeHostState State() const;
  void SetState(FakeHostState state);
  // The calls so far (commands, scripts as "script[<user>]: <text>"), in order.
  std::vector<std::string> Calls() const;
  std::vector<std::string> Unread() const;
  void FailCall(size_t n, FaultMode mode);
  void ReadOnly(const std::string& path);
  void Writable(const std::string& path);

  bool CheckSudo(const Context&) override { return true; }
  Error Download(const Context& ctx, const std::string& remote, const std::string& local,
                 bool progress) override;
  executor::ExecResult Exec(const Context& ctx, const std::string& command) override;
  executor::ExecResult ExecScript(const Context& ctx, const std::string& user,
                                  const std::string& script) override;
  std::string GetHost() const override { return host_; }
  std::string GetUser() const override { return "root"; }
  Result<std::string> MakeTempDir(const Context& ctx) override;
  Error Transfer(const Context& ctx, const std::string& local, const std::string& remote,
                 bool progress) override;

 private:
  struct Answer {
    bool read = false;  // a model read the command
    std::string output;
    int status = 0;
  };
  executor::ExecResult Call(const std::string& line, const std::string& script_user);
  Answer Model(FakeHostState& s, const std::string& cmd) const;
  // The models of Model, one concern each; nullopt for a command that is none of theirs.
  std::optional<Answer> Accounts(FakeHostState& s, const std::string& cmd) const;
  std::optional<Answer> Dirs(FakeHostState& s, const std::string& cmd) const;
  std::optional<Answer> KernelCore(FakeHostState& s, const std::string& cmd) const;
  // The commands that follow the definitions of halyx_edit and halyx_lines.
  Answer Edits(FakeHostState& s, const std::string& text) const;
  // halyx_edit `file` halyx_lines `args`.
  Answer Edit(FakeHostState& s, const std::string& file,
              const std::vector<std::string>& args) const;
  Answer ModelScript(FakeHostState& s, const std::string& user, const std::string& script) const;
  // The lines after the definitions of taskv2::RemoveAddedProfileScript.
  Answer ModelProfileRemoval(FakeHostState& s, const std::string& body) const;
  bool Blocked(const std::string& path) const;
  // A read command's own failure: status 1, `why` its output.
  static Answer Failed(const std::string& why);
  static const FakeHostState::User* UserOf(const FakeHostState& s, const std::string& name);
  // rm -f of each of `paths`: what rm says of those it cannot remove, "" when none.
  std::string Rm(FakeHostState& s, const std::vector<std::string>& paths) const;

  const std::string host_;
  mutable std::mutex mu_;
  FakeHostState state_;
  std::vector<std::string> calls_, unread_;
  std::map<size_t, FaultMode> faults_;
  std::set<std::string> read_only_;
};

}  // namespace halyx::testing
