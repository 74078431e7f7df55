#pragma once
// The texts of remote commands: the escaping for each shell layer, the one command line that
// every remote command becomes, and the error text of a command that failed.
//
// A value enters a host command through exactly these helpers, once per shell layer it
// passes: `ShellQuote` for a value that stands as one word of the command, `SafeCmdString`
// for the executor's own `bash -c "..."` wrapper (applied by the executor itself), and
// `SuDouble` / `SuSingle` for the `su - USER -c` forms.
//
// Thread safety: pure functions.

#include <string>
#include <string_view>
#include <vector>

namespace halyx::executor {

// Escapes `command` for use inside double quotes: backslash, "$", backquote and double quote
// each get a backslash in front (backslashes first, so the added ones are not doubled).
std::string SafeCmdString(std::string_view command);

// `value` as one single-quoted shell word: 'value' with every ' written as '\''.
std::string ShellQuote(std::string_view value);

// "su - %s -c \"%s\"": runs `command` as `user`; the command is escaped for the double quotes.
std::string SuDouble(std::string_view user, std::string_view command);
// "su - %s -c '%s'": runs `command` as `user`; every ' of the command is written as '\''.
std::string SuSingle(std::string_view user, std::string_view command);

// The shell line of one remote command: `command` escaped and wrapped in "bash -c \"%s\""
// (or "/usr/bin/sudo -H bash -c \"%s\"" with `sudo`), behind
// "PATH=$PATH:/bin:/sbin:/usr/bin:/usr/sbin", each entry of `envs` put in front in list order
// (so the last entry comes first).
std::string CommandLine(std::string_view command, bool sudo, const std::vector<std::string>& envs);

// The shell command that ends, on a host, what a cancelled command runs there. `pid` is the
// command's shell, which sshd makes a session leader. The command's processes are every
// descendant of that shell and every process in a session one of them is in (su and sudo
// give the user's command a session of its own; an orphan keeps its session, which is
// remembered once seen). They are gathered again at each step, since they come and go, and
// sent SIGINT at once and again each second, SIGKILL from 3 s on; the command ends when none
// is left, or at 5 s. Needs ps (procps) and awk on the host; without them only the shell's
// process group is signalled.
std::string EndProcessTreeCommand(long pid);

// The error text of a command that ended with a non-zero `status`: "exit status %d." then
// "err: " and the output as received, or, with no output, "cmd: " and the caller's command
// with its secrets masked.
std::string ExitErrorText(int status, std::string_view output, std::string_view command);

}  // namespace halyx::executor
