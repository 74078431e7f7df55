// halyxd: the HTTP service. Start-up order: service-mode switches, command line,
// `--version`, metadata home and platform registries, logger, removal of what a killed
// predecessor left, server.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/server.h"
#include "hack/hack.h"
#include "internal/console.h"
#include "internal/consts/consts.h"
#include "internal/context/context.h"
#include "internal/errx/error.h"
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

// What a killed predecessor left of its own work: the metadata store's temporary files and
// cut-short removals, and the temporary files and directories it made in TMPDIR. Run once
// this process holds the store, so that no other service writes the home meanwhile, and
// before it serves; a failure only costs the space.
void RemoveLeftovers() {
  auto report = [](const char* what, const Result<std::vector<std::string>>& removed) {
    if (!removed.ok()) {
      logger::WithField("error", removed.error().Message())->Warnf("remove leftovers of %s", what);
      return;
    }
    for (const std::string& path : *removed) logger::Infof("removed leftover %s", path);
  };
  report("the metadata home", metadata::RemoveLeftovers());
  report("temporary files", file::RemoveOrphanedTemps({taskv2::kTransferKind}));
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
  return server->Serve(Context::Background(), RemoveLeftovers);
}

}  // namespace
}  // namespace halyx

int main(int argc, char** argv) {
  using namespace halyx;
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
