// halyxd: the HTTP service. Start-up order: service-mode switches, command line,
// `--version`, metadata home and platform registries, logger, the store, removal of what a
// killed predecessor left, server; the temporary files of makers that still ran then go as
// they end (a predecessor that handed over ends a moment after it released the store).

#include <malloc.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "api/server.h"
#include "hack/hack.h"
#include "internal/console.h"
#include "internal/consts/consts.h"
#include "internal/context/context.h"
#include "internal/errx/error.h"
#include "internal/flock/flock.h"
#include "internal/i18n/i18n.h"
#include "internal/initialize/initialize.h"
#include "internal/logger/logger.h"
#include "internal/metadata/metadata.h"
#include "internal/task/taskv2/files.h"
#include "internal/util/file/file.h"
#include "pkg/version/version.h"

namespace halyx {
namespace {

struct Flags {
  int64_t port = 32300;
  bool debug = false;
  bool silence = false;
  std::string log_file;
  std::string log_level = "info";
  std::string log_format = "text";
  bool version = false;
  bool prof_cpu = false;  // accepted for compatibility; no effect
  bool prof_mem = false;
  std::vector<std::string> words;  // stray words are ignored
};

void DefineFlags(CLI::App& app, Flags& f) {
  if (const char* env = std::getenv("HALYX_LOG_PATH")) f.log_file = env;
  app.add_option("-p,--port", f.port, "Specify a port number for http listen")
      ->capture_default_str();
  app.add_flag("--debug", f.debug, "Enable debug mode");
  app.add_flag("--silence", f.silence, "Do not print log to stdout");
  app.add_option("--log-file", f.log_file, "Specify a log output file")->capture_default_str();
  app.add_option("--log-level", f.log_level,
                 "Specify the log level. Options: [debug, info, warning, error, panic]")
      ->capture_default_str();
  app.add_option("--log-format", f.log_format,
                 "Specify the log message format. Options: [text, json]")
      ->capture_default_str();
  app.add_flag("-v,--version", f.version, i18n::T("Print version of halyx"));
  app.add_flag("--prof-cpu", f.prof_cpu)->group("");
  app.add_flag("--prof-mem", f.prof_mem)->group("");
  app.add_option("words", f.words)->group("");
}

// The words after the program name, in the reverse order CLI11 takes them, with
// "--name=" (an empty value, which CLI11 would otherwise take from the next word) given
// as "--name" and "".
std::vector<std::string> ParserArgs(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = argc - 1; i >= 1; --i) {
    std::string a = argv[i];
    if (a.size() > 3 && a.rfind("--", 0) == 0 && a.find('=') == a.size() - 1) {
      args.emplace_back();
      a.pop_back();
    }
    args.push_back(std::move(a));
  }
  return args;
}

const std::vector<std::string_view> kTempKinds = {taskv2::kTransferKind};
// How long, and how often, the makers of temporary files that still ran at start-up are
// looked at.
constexpr auto kMakersWatch = std::chrono::minutes(1);
constexpr auto kMakersPoll = std::chrono::milliseconds(100);

void Report(const char* what, const Result<std::vector<std::string>>& removed) {
  if (!removed.ok()) {
    logger::WithField("error", removed.error().Message())->Warnf("remove leftovers of %s", what);
    return;
  }
  for (const std::string& path : *removed) logger::Infof("removed leftover %s", path);
}

// What a killed predecessor left of its own work: the metadata store's temporary files and
// cut-short removals, and the temporary files and directories it made in TMPDIR. Run once
// this process holds the store, so that no other service writes the home meanwhile, and
// before it serves; a failure only costs the space.
void RemoveLeftovers() {
  Report("the metadata home", metadata::RemoveLeftovers());
  Report("temporary files", file::RemoveOrphanedTemps(kTempKinds));
}

// Removes the temporary files of `makers` as they end, for a while or until `ctx` ends. A
// predecessor on this home releases the store a moment before it ends, so the start-up sweep
// may still see it run; any other maker's files are orphans as well once it ended.
void RemoveTempsOfEndedMakers(const Context& ctx, std::vector<pid_t> makers) {
  const auto end = std::chrono::steady_clock::now() + kMakersWatch;
  while (!makers.empty() && std::chrono::steady_clock::now() < end && !ctx.WaitFor(kMakersPoll)) {
    if (std::erase_if(makers, [](pid_t pid) { return !flock::IsProcessAlive(pid); }) > 0) {
      Report("temporary files", file::RemoveOrphanedTemps(kTempKinds));
    }
  }
}

Error Run(CLI::App& app, Flags& f, int argc, char** argv) {
  try {
    std::vector<std::string> args = ParserArgs(argc, argv);
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return {};
  } catch (const CLI::ParseError& e) {
    return Error::New(e.what());
  }
  if (f.version) {
    std::string banner = version::Banner() + "\n";
    std::fputs(banner.c_str(), stdout);
    return {};
  }
  if (Error err = initialize::GlobalInit(); err) return err;
  if (Error err = logger::InitLogger(f.log_file, f.log_level, f.log_format, f.silence,
                                     metadata::GetLogPath());
      err) {
    return err;
  }
  auto server = api::NewHTTPServer(api::HTTPServerOption{f.port, f.debug, f.silence});
  auto [watch, stop_watch] = context::WithCancel(Context::Background());
  std::thread watcher;
  Error err = server->Serve(Context::Background(), [&, watch = watch] {
    // The makers still running are taken before the sweep: one that ends between the two
    // looks is then watched, rather than missed by both until the next start.
    std::vector<pid_t> makers = file::RunningTempMakers(kTempKinds);
    RemoveLeftovers();
    if (makers.empty()) return;
    try {
      watcher = std::thread(RemoveTempsOfEndedMakers, watch, std::move(makers));
    } catch (const std::system_error& e) {
      logger::WithField("error", e.what())->Warnf("watch the makers of temporary files");
    }
  });
  stop_watch();
  if (watcher.joinable()) watcher.join();
  return err;
}

// Every connection, install and route runs on a thread of its own, and glibc gives each new
// thread an arena of its own (up to eight a core) that keeps what it freed: the resident
// memory grew with every cluster life, to 46 MB after 24 (about 80 MB with the cluster
// manager). One arena keeps it near the working set (26 to 27 MB after 24 lives, with or
// without the manager; two arenas gave 30 to 31 MB) and served /api/ping no slower. Set
// before any thread starts; MALLOC_ARENA_MAX, when the operator sets it, decides instead.
constexpr int kMallocArenas = 1;
void CapMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) (void)mallopt(M_ARENA_MAX, kMallocArenas);
}

}  // namespace
}  // namespace halyx

int main(int argc, char** argv) {
  using namespace halyx;
  CapMallocArenas();
  // Read the environment's time-outs now, so that a warning about them comes first.
  (void)consts::CmdExecuteTimeout();
  hack::DaemonMode = true;
  internal::DisableProgressBar();

  CLI::App app("HTTP server based on HALYX", "halyxd");
  Flags flags;
  DefineFlags(app, flags);
  Error err = Run(app, flags, argc, argv);

  const bool color = !consts::NoColor.load();
  if (err) {
    std::string line = consts::Colorize(31, err.Message()) + "\n";
    std::fflush(stdout);
    std::fputs(line.c_str(), stderr);
  }
  if (color) std::fputs("\x1b[0m", stdout);
  std::fflush(nullptr);
  return err.ok() ? 0 : 1;
}
