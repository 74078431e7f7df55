/*
 * Builds the shell commands of three task kinds, sends them through the executor one at a time and
 * reads their output. TaskFixLdLib asks ldd which libraries the binary misses, looks each up in
 * the ldconfig cache and links the first acceptable absolute path into libdir under the missing
 * name. TaskFixPsutil finds python3.6 or 3.7, reads its major.minor version and copies the
 * version-suffixed psutil builds over the generic names, turning every problem into a warning.
 * TaskSetCMConf checks each parameter and runs one SetCMConfCmd per map entry, stopping at the
 * first error.
 */
#include "internal/task/taskv2/tools.h"

#include <re2/re2.h>

#include "internal/command/edit.h"
#include "internal/errx/gofmt.h"
#include "internal/executor/shell.h"
#include "internal/task/taskv2/files.h"
#include "internal/task/taskv2/system.h"
#include "internal/util/strings/strings.h"
#include "internal/util/version.h"

namespace halyx::taskv2 {

using executor::ShellQuote;
using strings::TrimSpace;

namespace {

// "libcrypto.so.1.1" → {"libcrypto", "1.1"}; "libfoo.so" → {"libfoo", ""}.
std::pair<std::string, std::string> StemVersion(const std::string& name) {
  // Splits at the first ".so": for "libfoo.so.2.3" so is 6, the rest ".2.3" loses its leading dot
  // and gives {"libfoo", "2.3"}; a name without ".so" is all stem.
  size_t so = name.find(".so");
  if (so == std::string::npos) return {name, ""};
  std::string version = name.substr(so + 3);
  if (!version.empty() && version[0] == '.') version.erase(0, 1);
  return {name.substr(0, so), version};
}

}  // namespace

// ---------------------------------------------------------------------------------------

TaskFixLdLib::TaskFixLdLib(std::string binary, std::string user, std::string libdir)
    : binary_(std::move(binary)), user_(std::move(user)), libdir_(std::move(libdir)) {}

std::string TaskFixLdLib::String() const {
  return Sprintf("validate and try to fix ld library for %s", PathBase(binary_));
}

Error TaskFixLdLib::Execute(const Context& ctx, const LoggerPtr& lg) {
  const std::string bin = ShellQuote(binary_);
  std::string probe = Sprintf("ldd %s | grep 'not found'", bin);
  // With a user set, only the ldd pipeline runs as that user inside su; the file test stays
  // outside it.
  if (!user_.empty()) probe = executor::SuDouble(ShellQuote(user_), probe);
  // A missing binary, or no "not found" line, ends in "|| true" with success and empty output, so
  // the loop does nothing; only an executor error aborts.
  auto r = Run(ctx, Sprintf("test -f %s && %s || true", bin, probe));
  if (r.err) return r.err;
  for (const auto& raw : strings::SplitLinesAll(r.output)) {
    const std::string line = TrimSpace(raw);
    if (line.empty()) continue;
    // The missing name is the text up to the first blank or tab: "libcrypto.so.1.1 => not found"
    // gives "libcrypto.so.1.1".
    const std::string lib = line.substr(0, line.find_first_of(" \t"));
    const auto [stem, want] = StemVersion(lib);
    // -F makes the stem a fixed string, so its dots match only dots; every cache line containing
    // it comes back, other libraries sharing the prefix included, and the checks below sort them
    // out. "|| true" turns no match into empty output.
    auto found = Run(ctx, Sprintf("ldconfig -p | grep -v \"not found\" | grep -F -e %s || true",
                                  ShellQuote(stem)));
    if (found.err) return found.err;
    std::string match;
    for (const auto& cand_line : strings::SplitLinesAll(found.output)) {
      size_t arrow = cand_line.rfind("=>");
      if (arrow == std::string::npos) continue;
      const std::string cand = TrimSpace(cand_line.substr(arrow + 2));
      if (cand.empty() || cand[0] != '/') {
        lg->Debugf("libpath %s is not abspath, skip", cand);
        continue;
      }
      const std::string base = PathBase(cand);
      // Accepted: the exact missing name, the unversioned stem.so, or the same stem with a version
      // at least the wanted one. For want "1.1", "libcrypto.so.3" passes (3 ≥ 1.1) and
      // "libcrypto.so.1.0.2" does not; a version CompareVersion cannot compare is refused. The
      // first accepted line in ldconfig's order wins, not the highest version.
      bool ok = base == lib || base == stem + ".so";
      if (!ok) {
        const auto [cstem, cver] = StemVersion(base);
        if (cstem == stem && !cver.empty() && !want.empty()) {
          auto cmp = util::CompareVersion(cver, want);
          ok = cmp.ok() && *cmp >= 0;
        }
      }
      if (ok) {
        match = cand;
        break;
      }
    }
    // Returning here succeeds without looking at any missing library after this one.
    if (match.empty()) {
      lg->Warnf("not found available dynamic lib: %s (%s required)", lib, PathBase(binary_));
      return {};
    }
    lg->Warnf("try to use %s to compat %s which is %s required", match, lib, binary_);
    const std::string target = ShellQuote(libdir_ + "/" + lib);
    // A name that is there (a file, or a link, dangling or not) stays; a failed link fails.
    auto ln = Run(ctx, Sprintf("[ -e %[2]s ] || [ -L %[2]s ] || ln -s %[1]s %[2]s",
                               ShellQuote(match), target));
    if (ln.err) return ln.err;
  }
  return {};
}

// ---------------------------------------------------------------------------------------

Error TaskFixPsutil::Execute(const Context& ctx, const LoggerPtr& lg) {
  // echo '' keeps the status zero when neither python is found, leaving the output empty instead
  // of failing.
  auto py = Run(ctx, "command -v python3.6 || command -v python3.7 || echo ''");
  // From here on every problem is logged as a warning and Execute still succeeds.
  if (py.err) {
    lg->Warnf("get python3 path failed: %s", py.err.Message());
    return {};
  }
  if (py.output.empty()) {
    lg->Warn(
        "\nNot found python3.6 or 3.7, skip fix psutil dynamic lib, \nplease install proper "
        "python and fix it manually or reinstall by halyx\nif you don't fix this, it will cause "
        "that gs_om and cm_ctl cannot run properly, but not halyx and database");
    return {};
  }
  // Reduces "Python 3.6.8" to "3.6": the second field, then its first two dot-separated parts.
  auto ver = Run(ctx, Sprintf("%s -V | awk '{print $2}' | awk -F'.' '{print $1\".\"$2}'",
                              ShellQuote(py.output)));
  if (ver.err) {
    lg->Warnf("get python3 version failed: %s", ver.err.Message());
    return {};
  }
  // Both are tried; a failure of either is told.
  std::string cmd = "s=0;";
  for (const char* name : {"_psutil_linux.so", "_psutil_posix.so"}) {
    // The build comes from the same path with "_" and the version appended, e.g.
    // "/p/_psutil_linux.so_3.6"; cp runs only after rm succeeded.
    const std::string lib = pylibdir_ + "/" + name;
    cmd += Sprintf(" { rm -rf %[1]s && cp -r %[2]s %[1]s; } || s=1;", ShellQuote(lib),
                   ShellQuote(lib + "_" + ver.output));
  }
  cmd += " exit $s";
  if (auto r = Run(ctx, cmd); r.err) lg->Warnf("fix psutil lib failed: %s", r.err.Message());
  return {};
}

// ---------------------------------------------------------------------------------------

TaskSetCMConf::TaskSetCMConf(std::string filepath, std::map<std::string, std::string> kv_map)
    : filepath_(std::move(filepath)), kv_(std::move(kv_map)) {}

std::string TaskSetCMConf::String() const { return Sprintf("set cm config to %s", filepath_); }

std::string SetCMConfCmd(const std::string& file, const std::string& name,
                         const std::string& value) {
  const std::string f = ShellQuote(file);
  // The name anchored up to its "=", so a parameter never matches a longer one it begins.
  const std::string key = "^\\s*" + RegexEscape(name) + "\\s*=";
  std::string repl;  // the value as sed replacement text
  // Backslash, "&" and "/" are special in a sed replacement delimited by "/", so each gets a
  // backslash: "x&y/" becomes "x\&y\/".
  for (char c : value) {
    if (c == '\\' || c == '&' || c == '/') repl.push_back('\\');
    repl.push_back(c);
  }
  // The whole line becomes "name = value", or keeps its comment: either way a second run
  // finds the line it would write.
  const std::string plain = Sprintf("s/%s.*/%s = %s/g", key, name, repl);
  // The greedy ".*" gives back text until the group can start at the last "#": in "b = 1 # keep
  // me" the group holds "# keep me" and the line becomes "b = 2 # keep me".
  const std::string commented = Sprintf("s/%s.*\\(\\s*#.*\\)/%s = %s \\1/g", key, name, repl);
  // A missing file prints the message on standard error and exits 1; no line matching the key
  // appends an empty line and "name = value"; a matching line with a "#" takes the comment-keeping
  // sed, any other the plain one. Every piece is ShellQuoted, so "$", backticks and quotes in the
  // value reach the file literally.
  return Sprintf(
      "%[1]s; if [ ! -f %[2]s ]; then echo %[3]s >&2; exit 1; elif ! grep -q -e %[4]s %[2]s; "
      "then %[5]s; elif grep -e %[4]s %[2]s | grep -q '#'; then %[6]s; else %[7]s; fi",
      command::EditFuncs(), f, ShellQuote("halyx: " + file + " not edited: it is missing"),
      ShellQuote(key),
      command::EditCall(f, command::LinesFilter({}, {}, {"", name + " = " + value})),
      command::EditCall(f, "sed -e " + ShellQuote(commented)),
      command::EditCall(f, "sed -e " + ShellQuote(plain)));
}

Error TaskSetCMConf::Execute(const Context& ctx, const LoggerPtr& lg) {
  // Compiled once and shared by every call; FullMatch makes the pattern cover the whole name.
  static const RE2 kName("[A-Za-z0-9_.]+");
  // Keys run in std::map order and each parameter is its own command, so a name is checked only on
  // its turn, after the names sorted before it were already changed.
  for (const auto& [name, value] : kv_) {
    if (!RE2::FullMatch(name, kName)) return Errorf("invalid cm parameter name %q", name);
    // A line break would split the sed script and the appended line, so it is refused.
    if (value.find('\n') != std::string::npos) {
      return Errorf("value of cm parameter %s holds a line break", name);
    }
    if (auto r = Run(ctx, SetCMConfCmd(filepath_, name, value)); r.err) return r.err;
  }
  return {};
}

// ---------------------------------------------------------------------------------------

std::unique_ptr<TaskFixLdLib> NewTaskFixLdLib(std::string binary, std::string user,
                                              std::string libdir) {
  return std::make_unique<TaskFixLdLib>(std::move(binary), std::move(user), std::move(libdir));
}
std::unique_ptr<TaskFixPsutil> NewTaskFixPsutil(std::string pylibdir) {
  return std::make_unique<TaskFixPsutil>(std::move(pylibdir));
}
std::unique_ptr<TaskSetCMConf> NewTaskSetCMConf(std::string filepath,
                                                std::map<std::string, std::string> kv_map) {
  return std::make_unique<TaskSetCMConf>(std::move(filepath), std::move(kv_map));
}

}  // namespace halyx::taskv2
