#pragma once
// The one way a command changes a text file on a host: the bash function `halyx_edit`, which
// every such command defines first (`EditFuncs`) and then calls (`EditCall`).
//
//   halyx_edit FILE FILTER [ARG...]
//
// runs the command FILTER ARG... with FILE's text on its standard input; what it writes on
// its standard output is FILE's new text.
//   - FILE is followed through its links first (`readlink -f`): the target is edited, so a
//     link stays a link.
//   - A new text equal to the old one writes nothing: the file is not touched, and one that
//     cannot be rewritten is no failure then. A FILE that is missing and gets no text is not
//     made.
//   - Otherwise the new text goes to a new file beside the target (its directory, a name
//     starting with "." and ending ".halyx-XXXXXX", which no reader of "*.conf" takes), which
//     gets the target's owner and mode (`chown --reference`, `chmod --reference`, and its
//     SELinux context where SELinux is on) and is then renamed over it: the target changes
//     whole or not at all. A missing FILE is made so, owned by the runner, with the mode the
//     runner's umask gives (as `>>` would make it).
//   - Any failure (of FILTER too) leaves the target as it was, removes the new file, says
//     "halyx: FILE not edited: WHY" on standard error and returns 1.
// A file with other hard links is replaced by a new one: the other names keep the old text
// (as with `sed -i`).
//
// The filter it comes with:
//
//   halyx_lines [-d RE | -a LINE | -A LINE]...
//
// deletes the lines matching any basic regular expression RE (sed; a "/" in it escaped),
// then appends each -a LINE that the text does not hold as a whole line yet and each -A
// LINE, in order, a last line without its line break given one first. With nothing to
// delete or append its output is its input, byte for byte.
//
// The functions need bash (every command of the executor and every script runs in bash),
// GNU coreutils, sed and cmp (diffutils; without it, an edit that changes nothing rewrites
// the file all the same).

#include <string>
#include <vector>

namespace halyx::command {

// The definitions of halyx_edit and halyx_lines, one line (no line break).
const std::string& EditFuncs();

// "halyx_edit FILE FILTER...": `file` is a shell word as it stands (quoted by the caller,
// or "~/..." to expand), `filter` shell words as they stand (each quoted by the caller).
std::string EditCall(const std::string& file, const std::string& filter);

// EditFuncs() and one EditCall.
std::string EditCmd(const std::string& file, const std::string& filter);

// The halyx_lines filter (each word quoted here): delete the lines matching any of
// `drop` (basic regular expressions), then append those of `add` that are missing, then all
// of `append`.
std::string LinesFilter(const std::vector<std::string>& drop, const std::vector<std::string>& add,
                        const std::vector<std::string>& append = {});

}  // namespace halyx::command
