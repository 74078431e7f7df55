#include "internal/command/edit.h"

#include "internal/executor/shell.h"

namespace halyx::command {

namespace {

// halyx_lines: the options read in pairs; the text read whole ("x" keeps its trailing line
// breaks), so that what is appended knows how the text ends and an unchanged text goes out
// as it came.
constexpr char kLinesFunc[] =
    "halyx_lines() { local d=() a=() s o l h i; while [ $# -gt 1 ]; do case $1 in -d) d+=(-e "
    "\"/$2/d\");; -a|-A) a+=(\"$1\" \"$2\");; *) break;; esac; shift 2; done; if [ $# -gt 0 ]; "
    "then echo \"halyx_lines: bad argument $1\" >&2; return 2; fi; if [ ${#d[@]} -gt 0 ]; then "
    "s=$(sed \"${d[@]}\" && echo x) || return 1; else s=$(cat && echo x) || return 1; fi; "
    "o=${s%x}; for ((i = 0; i < ${#a[@]}; i += 2)); do l=${a[i+1]}; if [ \"${a[i]}\" = -a ]; "
    "then h=$'\\n'$o; [ \"${h: -1}\" = $'\\n' ] || h+=$'\\n'; case $h in *$'\\n'\"$l\"$'\\n'*) "
    "continue;; esac; fi; [ -z \"$o\" ] || [ \"${o: -1}\" = $'\\n' ] || o+=$'\\n'; "
    "o+=$l$'\\n'; done; printf '%s' \"$o\"; }";

// halyx_edit: a subshell, so that its variables, its trap and its exit stay its own. The
// filter runs once to see whether anything changes (an unchanged file is not touched), once
// more into the new file.
constexpr char kEditFunc[] =
    "halyx_edit() ( set -o pipefail; export LC_ALL=C; n=$1; shift; fail() { echo \"halyx: $n "
    "not edited: $1\" >&2; exit 1; }; t=; trap '[ -z \"$t\" ] || rm -f -- \"$t\"' EXIT; if [ ! "
    "-e \"$n\" ]; then o=$(\"$@\" < /dev/null && echo x) || fail 'its new text could not be "
    "made'; if [ \"$o\" = x ]; then exit 0; fi; fi; f=$(readlink -f -- \"$n\") && [ -n \"$f\" "
    "] || fail 'its path does not resolve'; if [ -e \"$f\" ]; then [ -f \"$f\" ] || fail \"$f "
    "is not a regular file\"; if \"$@\" < \"$f\" 2> /dev/null | cmp -s -- - \"$f\"; then exit 0; "
    "fi; fi; "
    "t=$(mktemp \"${f%/*}/.${f##*/}.halyx-XXXXXX\") || fail \"no new file can be made beside "
    "$f\"; if [ -e \"$f\" ]; then \"$@\" < \"$f\" > \"$t\" || fail 'its new text could not be "
    "made'; chown --reference=\"$f\" -- \"$t\" && chmod --reference=\"$f\" -- \"$t\" || fail "
    "\"the new file cannot take the owner and mode of $f\"; if command -v selinuxenabled > "
    "/dev/null 2>&1 && selinuxenabled; then chcon --reference=\"$f\" -- \"$t\" || fail \"the "
    "new file cannot take the SELinux context of $f\"; fi; else \"$@\" < /dev/null > \"$t\" || "
    "fail 'its new text could not be made'; chmod \"$(printf '%o' $((0666 & ~0$(umask))))\" "
    "-- \"$t\" || fail 'the new file cannot take its mode'; fi; mv -f -- \"$t\" \"$f\" || fail "
    "\"the new file cannot replace $f\"; t= )";

}  // namespace

const std::string& EditFuncs() {
  static const std::string funcs = std::string(kLinesFunc) + "; " + kEditFunc;
  return funcs;
}

std::string EditCall(const std::string& file, const std::string& filter) {
  return "halyx_edit " + file + " " + filter;
}

std::string EditCmd(const std::string& file, const std::string& filter) {
  return EditFuncs() + "; " + EditCall(file, filter);
}

std::string LinesFilter(const std::vector<std::string>& drop, const std::vector<std::string>& add,
                        const std::vector<std::string>& append) {
  std::string out = "halyx_lines";
  for (const auto& re : drop) out += " -d " + executor::ShellQuote(re);
  for (const auto& l : add) out += " -a " + executor::ShellQuote(l);
  for (const auto& l : append) out += " -A " + executor::ShellQuote(l);
  return out;
}

}  // namespace halyx::command
