/*
 * Simulates, on the fake host's path map, the file edits and removals that scripts send: rm -f,
 * the halyx_edit halyx_lines line editor, chains of such commands, and whole bash scripts that
 * undo profile and SSH changes. Edits parses a chain joined by "&& " and "; ", tracking which
 * parts the shell would run. ModelScript and ModelProfileRemoval read scripts line by line and
 * pass edit lines back to Edits. Lines applies halyx_lines arguments to a file's lines, with
 * FromBre turning sed patterns into RE2 syntax, and Rm removes files as rm -f would. Text outside
 * the known forms sets read false, even in branches that would not run.
 */
#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "internal/util/file/file.h"
#include "internal/util/strings/strings.h"
#include "test/testing/fake_host.h"
#include "test/testing/fake_host_shell.h"

namespace halyx::testing {
namespace {

// A basic regular expression (sed's, with GNU's \( \) \{ \} \| \+ \?) as RE2 reads it.
std::string FromBre(const std::string& bre) {
  std::string out;
  // Escaped group, brace, alternation and repeat characters become RE2 operators and bare ones
  // become literals, while other escapes pass through: a\(b\)+ turns into a(b)\+.
  for (size_t i = 0; i < bre.size(); i++) {
    const char c = bre[i];
    if (c == '\\' && i + 1 < bre.size()) {
      const char n = bre[++i];
      if (std::string_view("(){}|+?").find(n) != std::string_view::npos) {
        out.push_back(n);
      } else {
        out += std::string("\\") + n;
      }
    } else if (std::string_view("(){}|+?").find(c) != std::string_view::npos) {
      out += std::string("\\") + c;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// What `halyx_lines ARGS` makes of `lines`; false for an argument it would refuse.
bool Lines(const std::vector<std::string>& args, std::vector<std::string>& lines) {
  std::vector<std::unique_ptr<RE2>> drop;
  std::vector<std::pair<bool, std::string>> add;  // always, line
  // Arguments come in flag and value pairs: -d drops every line with a partial match, -a appends a
  // line not yet present, -A appends it whatever is there.
  for (size_t i = 0; i < args.size(); i += 2) {
    // An odd count, an unknown flag or a bad pattern refuses the call before lines is touched.
    if (i + 1 >= args.size()) return false;
    if (args[i] == "-d") {
      drop.push_back(std::make_unique<RE2>(FromBre(args[i + 1])));
      if (!drop.back()->ok()) return false;
    } else if (args[i] == "-a" || args[i] == "-A") {
      add.emplace_back(args[i] == "-A", args[i + 1]);
    } else {
      return false;
    }
  }
  // All drops happen before any add, whatever their order in args.
  std::erase_if(lines, [&](const std::string& l) {
    return std::any_of(drop.begin(), drop.end(),
                       [&](const auto& re) { return RE2::PartialMatch(l, *re); });
  });
  for (const auto& [always, l] : add) {
    // Adds see earlier adds: with lines {x, y}, the args -d '^x' -a y -A y give {y, y}.
    if (always || std::find(lines.begin(), lines.end(), l) == lines.end()) lines.push_back(l);
  }
  return true;
}

}  // namespace

using fakehost::AfterFuncs;
using fakehost::Parent;
using fakehost::Word;

// Absent paths are skipped without error, directories and Blocked paths refused; the result joins
// the refusals by newlines and is empty when everything asked for is gone.
std::string FakeHost::Rm(FakeHostState& s, const std::vector<std::string>& paths) const {
  std::vector<std::string> refused;
  for (const auto& p : paths) {
    auto it = s.fs.find(p);
    if (it == s.fs.end()) continue;
    if (it->second.dir) {
      refused.push_back("rm: cannot remove '" + p + "': Is a directory");
    } else if (Blocked(p)) {
      refused.push_back("rm: cannot remove '" + p + "': Read-only file system");
    } else {
      s.fs.erase(it);
    }
  }
  return strings::Join(refused, "\n");
}

FakeHost::Answer FakeHost::Edit(FakeHostState& s, const std::string& file,
                                const std::vector<std::string>& args) const {
  Answer a;
  a.read = true;
  auto fail = [&](const std::string& why) {
    a.output = "halyx: " + file + " not edited: " + why;
    a.status = 1;
    return a;
  };
  auto it = s.fs.find(file);
  if (it != s.fs.end() && it->second.dir) return fail(file + " is not a regular file");
  std::vector<std::string> lines;
  if (it != s.fs.end()) lines = it->second.lines;
  // Bad arguments make the command unread rather than failed.
  if (!Lines(args, lines)) {
    a.read = false;
    return a;
  }
  if (it == s.fs.end()) {
    // An absent file that the edit leaves empty is not made.
    if (lines.empty()) return a;
    if (!s.fs.contains(Parent(file)) || Blocked(file)) {
      return fail("no new file can be made beside " + file);
    }
    s.File(file, std::move(lines));
    return a;
  }
  // An unchanged file is not written, so a Blocked file succeeds when the edit does nothing.
  if (lines == it->second.lines) return a;
  if (Blocked(file)) return fail("no new file can be made beside " + file);
  it->second.lines = std::move(lines);
  return a;
}

FakeHost::Answer FakeHost::Edits(FakeHostState& s, const std::string& text) const {
  Answer a;
  a.read = true;
  std::vector<std::string> out;
  // A file the tool made, gone with its note once left empty; a file left empty.
  static const RE2 kMadeGone(
      R"re(if \[ -f '([^']+)' \] && \{ \[ ! -f '([^']+)' \] \|\| \[ ! -s '[^']+' \]; \}; then rm -f '[^']+' '[^']+' && echo removed; fi)re");
  static const RE2 kDropEmpty(
      R"re(if \[ -f '([^']+)' \] && \[ ! -s '[^']+' \]; then rm -f '[^']+' && echo removed; fi)re");
  // CronAllowAddCmd.
  static const RE2 kAllowAdd(
      R"re(if grep -qsxF -e '([^']+)' '([^']+)'; then echo found; else if \[ ! -e '[^']+' \]; then touch '([^']+)' \|\| exit 1; fi; umask 022; (halyx_edit [^;&]*) && echo added; fi)re");
  size_t pos = 0;
  // run says whether the shell would execute the next command; skipped commands are still parsed.
  bool run = true;
  while (pos < text.size()) {
    re2::StringPiece in(text.data() + pos, text.size() - pos);
    std::string f, g, m, call;
    Answer r;
    r.read = true;
    // g is the file tested with -f, f the one whose absence or emptiness lets both go; an absent f
    // is skipped by Rm.
    if (RE2::Consume(&in, kMadeGone, &g, &f)) {
      auto it = s.fs.find(f);
      if (run && s.fs.contains(g) && (it == s.fs.end() || it->second.lines.empty())) {
        r.output = Rm(s, {f, g});
        // Success prints removed; a refusal prints Rm's messages with status 1.
        r.status = r.output.empty() ? 0 : 1;
        if (r.status == 0) r.output = "removed";
      }
      pos = in.data() - text.data();
    } else if (RE2::Consume(&in, kDropEmpty, &f)) {
      auto it = s.fs.find(f);
      if (run && it != s.fs.end() && !it->second.dir && it->second.lines.empty()) {
        r.output = Rm(s, {f});
        r.status = r.output.empty() ? 0 : 1;
        if (r.status == 0) r.output = "removed";
      }
      pos = in.data() - text.data();
    } else if (RE2::Consume(&in, kAllowAdd, &g, &f, &m, &call)) {
      auto it = s.fs.find(f);
      if (!run) {
        // A skipped add still has its inner edit read, on a copy so s is left alone.
        FakeHostState untaken = s;  // not run, yet read
        if (!Edits(untaken, call).read) {
          a.read = false;
          return a;
        }
      } else if (it != s.fs.end() && std::find(it->second.lines.begin(), it->second.lines.end(),
                                               g) != it->second.lines.end()) {
        r.output = "found";
      } else if (it == s.fs.end() && Blocked(m)) {
        r.output = "touch: cannot touch '" + m + "': Read-only file system";
        r.status = 1;
      } else {
        // When f is absent, m is made empty first, as touch would, and stays even if the edit then
        // fails.
        if (it == s.fs.end()) s.File(m, {});
        r = Edits(s, call);
        if (!r.read) return r;
        if (r.status == 0) r.output = "added";
      }
      pos = in.data() - text.data();
    } else {
      std::vector<std::string> words;
      // Anything else is read as plain words up to where Word stops, leaving pos at the separator
      // checked below.
      for (std::string w; Word(text, pos, w);) words.push_back(w);
      if (words.size() >= 3 && words[0] == "rm" && words[1] == "-f") {
        if (run) {
          r.output = Rm(s, {words.begin() + 2, words.end()});
          r.status = r.output.empty() ? 0 : 1;
        }
      } else if (words.size() >= 3 && words[0] == "halyx_edit" && words[2] == "halyx_lines") {
        const std::vector<std::string> args(words.begin() + 3, words.end());
        if (run) {
          r = Edit(s, words[1], args);
        } else {
          std::vector<std::string> none;
          r.read = Lines(args, none);
        }
        if (!r.read) return r;
      } else {
        a.read = false;
        return a;
      }
    }
    // A skipped command changes neither output nor status, so a.status keeps the failure that
    // stopped the chain.
    if (run && !r.output.empty()) out.push_back(r.output);
    if (run) a.status = r.status;
    while (pos < text.size() && text[pos] == ' ') pos++;
    if (text.compare(pos, 3, "&& ") == 0) {
      pos += 3;
      // In "rm -f /a && rm -f /b; rm -f /c", a directory /a gives status 1, /b is skipped, and /c
      // runs and sets the final status.
      run = run && a.status == 0;
    } else if (text.compare(pos, 2, "; ") == 0) {
      pos += 2;
      run = true;
    } else if (pos < text.size()) {
      a.read = false;
      return a;
    }
  }
  a.output = strings::Join(out, "\n");
  return a;
}

// Reads the body one command a line; a failing line ends it with that line's answer, as under set
// -e.
FakeHost::Answer FakeHost::ModelProfileRemoval(FakeHostState& s, const std::string& body) const {
  Answer a;
  a.read = true;
  static const RE2 kUnblock(
      R"re(^\[ ! -e '([^']+)' \] \|\| halyx_edit '[^']+' halyx_unblock (\d+) '([0-9a-f]+)'$)re");
  static const RE2 kDropMade(
      R"re(^\[ ! -f '([^']+)' \] \|\| \[ -s '[^']+' \] \|\| rm -f '[^']+'$)re");
  static const RE2 kKept(R"re(^if \[ -e '([^']+)' \]; then echo 'env kept'; else$)re");
  // The line break before a source line is no line of its own here: both forms delete it.
  static const RE2 kUnsourceLast(
      R"re(^if \[ "\$\(tail -n 1 '[^']+' 2>/dev/null\)" = '[^']*' \]; then halyx_edit '[^']+' halyx_unsource '[^']+'; else (halyx_edit '[^']+' halyx_lines -d '[^']+'); fi$)re");
  // One line on `st`.
  auto step = [&](FakeHostState& st, const std::string& line) -> Answer {
    Answer r;
    r.read = true;
    std::string p, n, sum, call;
    // Removes the last run of n consecutive lines whose newline-joined text has the SHA256 digest
    // sum; no match leaves the file as it is.
    if (RE2::FullMatch(line, kUnblock, &p, &n, &sum)) {
      auto it = st.fs.find(p);
      if (it == st.fs.end()) return r;
      auto& lines = it->second.lines;
      const size_t count = std::stoul(n);
      // Windows start from the end: with 5 lines and n 2, i takes 3, 2, 1, 0; fewer lines than n
      // gives no window.
      for (size_t i = lines.size() >= count ? lines.size() - count + 1 : 0; i-- > 0;) {
        const std::string w = strings::Join({lines.begin() + i, lines.begin() + i + count}, "\n");
        if (*file::TextDigest(w, "SHA256") != sum) continue;
        // Blocked is checked only once a match is found, so an edit that would change nothing
        // succeeds.
        if (Blocked(p))
          return Failed("halyx: " + p + " not edited: no new file can be made beside " + p);
        lines.erase(lines.begin() + i, lines.begin() + i + count);
        break;
      }
    } else if (RE2::FullMatch(line, kDropMade, &p)) {
      auto it = st.fs.find(p);
      if (it == st.fs.end() || it->second.dir || !it->second.lines.empty()) return r;
      if (const std::string refused = Rm(st, {p}); !refused.empty()) return Failed(refused);
    } else if (RE2::FullMatch(line, kKept, &p)) {
      // An existing p prints env kept and makes the else branch that follows untaken.
      if (st.fs.contains(p)) r.output = "env kept";
    } else {
      std::string edit = line;
      // The fake holds lines, not bytes, so the unsource form is handled as its halyx_lines -d
      // branch.
      if (RE2::FullMatch(line, kUnsourceLast, &call)) edit = call;
      return Edits(st, edit);
    }
    return r;
  };
  // A branch the host does not take is read on a copy, never run: a command there that no
  // model reads is as unread as one the host runs.
  bool skip = false;
  FakeHostState untaken;
  std::vector<std::string> out;
  for (const auto& line : strings::SplitLinesAll(body)) {
    if (line.empty() || line == ":") continue;
    if (line == "fi") {
      skip = false;
      continue;
    }
    // Lines of an untaken branch run on untaken, a copy of s taken when env kept was printed, so
    // they are still read but change nothing and their failures are ignored.
    Answer r = step(skip ? untaken : s, line);
    if (!r.read || (!skip && r.status != 0)) return r;
    if (!skip && r.output == "env kept") {
      out.push_back(r.output);
      skip = true;
      untaken = s;
    }
  }
  a.output = strings::Join(out, "\n");
  return a;
}

FakeHost::Answer FakeHost::ModelScript(FakeHostState& s, const std::string& user,
                                       const std::string& script) const {
  Answer a;
  a.read = true;
  // Only root or a user the host knows can run the script; any other gets su's error.
  if (user != "root" && !s.users.contains(user)) {
    a.output = "su: user " + user + " does not exist";
    a.status = 1;
    return a;
  }
  // TaskRmHomeFiles: the cluster's SSH lines, then the files it names, one command a line
  // (set -e: the first failure ends it).
  static const std::string kHead = "#!/usr/bin/env bash\nset -e\n";
  if (!script.starts_with(kHead)) {
    a.read = false;
    return a;
  }
  // RemoveAddedProfileScript, run as root.
  if (const size_t at = script.find("\nhalyx_unblock() {\n"); at != std::string::npos) {
    const size_t end = script.find("\n}\n", at);
    if (user != "root" || end == std::string::npos) {
      a.read = false;
      return a;
    }
    return ModelProfileRemoval(s, script.substr(end + 3));
  }
  static const RE2 kBlock(
      R"re(^if \[ -f '([^']+)' \] && grep -qxF -e '([^']+)' '[^']+'; then halyx_edit '[^']+' awk -v b='[^']+' -v e='([^']+)' '[^']*'; fi$)re");
  static const RE2 kKey(
      R"(^if \[ -f '([^']+)' \]; then if grep -qE '[^']+' '([^']+)' 2>/dev/null; then echo )"
      R"('kept ([^']+)'; else rm -f '[^']+'; echo 'removed [^']+'; fi; fi$)");
  static const RE2 kEmpty(
      R"(^if \[ -f '([^']+)' \] && \[ ! -s '[^']+' \]; then rm -f '[^']+'; echo 'removed ([^']+)'; fi$)");
  static const RE2 kDir(
      R"(^if \[ -d '([^']+)' \] && rmdir '[^']+' 2>/dev/null; then echo 'removed ([^']+)'; fi$)");
  std::vector<std::string> removed;
  // What the script printed, then the refusal that ended it.
  auto fail = [&](const std::string& why) {
    removed.push_back(why);
    a.output = strings::Join(removed, "\n");
    a.status = 1;
    return a;
  };
  for (const auto& line : strings::SplitLinesAll(script.substr(kHead.size()))) {
    if (line.empty()) continue;
    std::string p, b, e, shown;
    // A line with a non-empty AfterFuncs result is an edit, either the block removal or a chain
    // for Edits; other lines must match the key, empty or directory forms.
    const std::string edit = AfterFuncs(line);
    if (!edit.empty() && RE2::FullMatch(edit, kBlock, &p, &b, &e)) {
      auto it = s.fs.find(p);
      if (it == s.fs.end() || it->second.dir ||
          std::find(it->second.lines.begin(), it->second.lines.end(), b) ==
              it->second.lines.end()) {
        continue;
      }
      // Drops each span from a line equal to b through the next line equal to e; a second b before
      // e restores the held span and starts over, and a span still open at the end is restored:
      // [x, B, y, E, z] gives [x, z], [B, y, B, w, E] gives [B, y].
      std::vector<std::string> kept, held;
      bool hold = false;
      for (const auto& l : it->second.lines) {
        if (l == b) {
          if (hold) kept.insert(kept.end(), held.begin(), held.end());
          hold = true;
          held.clear();
        }
        if (!hold) {
          kept.push_back(l);
          continue;
        }
        held.push_back(l);
        if (l == e) {
          hold = false;
          held.clear();
        }
      }
      if (hold) kept.insert(kept.end(), held.begin(), held.end());
      // An unchanged file is not written, so Blocked does not matter then.
      if (kept == it->second.lines) continue;
      if (Blocked(p)) {
        // This refusal's output holds no earlier removed lines, unlike fail.
        a.output = "halyx: " + p + " not edited: no new file can be made beside " + p;
        a.status = 1;
        return a;
      }
      it->second.lines = std::move(kept);
    } else if (!edit.empty()) {
      Answer r = Edits(s, edit);
      // An unread or failed edit ends the script with the edit's own answer.
      if (!r.read || r.status != 0) return r;
    } else if (std::string config; RE2::FullMatch(line, kKey, &p, &config, &shown)) {
      if (!s.fs.contains(p)) continue;
      // Kept while another cluster's block of the client configuration names it.
      bool other = false;
      // The grep pattern is not read: any line of config starting "# cluster=" and ending " begin
      // # halyx added" keeps p; an absent config or a directory keeps nothing.
      if (auto it = s.fs.find(config); it != s.fs.end() && !it->second.dir) {
        for (const auto& l : it->second.lines) {
          other = other || (l.starts_with("# cluster=") && l.ends_with(" begin  # halyx added"));
        }
      }
      if (other) {
        removed.push_back("kept " + shown);
        continue;
      }
      // Rm's refusal ends the script with what was printed so far.
      if (const std::string refused = Rm(s, {p}); !refused.empty()) return fail(refused);
      removed.push_back("removed " + shown);
    } else if (RE2::FullMatch(line, kEmpty, &p, &shown)) {
      auto it = s.fs.find(p);
      // An absent or non-empty file is passed over silently.
      if (it != s.fs.end() && it->second.lines.empty()) {
        if (const std::string refused = Rm(s, {p}); !refused.empty()) return fail(refused);
        removed.push_back("removed " + shown);
      }
    } else if (RE2::FullMatch(line, kDir, &p, &shown)) {
      // Asked in a condition: a refused rmdir leaves the directory and says nothing.
      if (s.fs.contains(p) && !s.HasInside(p) && !Blocked(p)) {
        s.fs.erase(p);
        removed.push_back("removed " + shown);
      }
    } else {
      // A line of no known form makes the whole script unread.
      a.read = false;
      return a;
    }
  }
  a.output = strings::Join(removed, "\n");
  return a;
}

}  // namespace halyx::testing
