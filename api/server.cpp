#include "api/server.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "api/handler/handler.h"
#include "api/middleware.h"
#include "api/storage/lmdb.h"
#include "api/transport.h"
#include "internal/errx/gofmt.h"
#include "internal/logger/logger.h"

namespace halyx::api {

const std::vector<std::string> appWhiteList = {"halyxd-frontend"};

namespace {

constexpr auto kShutdownTimeout = std::chrono::seconds(5);

std::atomic<int> signal_pipe_wr{-1};

extern "C" void OnTermSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  int fd = signal_pipe_wr.load();
  if (fd >= 0) (void)!::write(fd, &b, 1);
  errno = saved;
}

// Turns the first SIGINT or SIGTERM into a cancelled context. `Stop` hands both signals
// back to their default action.
class SignalWatch {
 public:
  explicit SignalWatch(CancelFunc cancel) {
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;
    signal_pipe_wr = fds_[1];
    struct sigaction sa {};
    sa.sa_handler = OnTermSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    thread_ = std::thread([this, cancel = std::move(cancel)] {
      unsigned char b = 0;
      for (;;) {
        ssize_t n = ::read(fds_[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == 0) return;  // 0: Stop
        cancel();
        return;
      }
    });
  }
  ~SignalWatch() { Stop(); }

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    if (fds_[1] >= 0) {
      unsigned char b = 0;
      (void)!::write(fds_[1], &b, 1);
    }
    if (thread_.joinable()) thread_.join();
    signal_pipe_wr = -1;
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread thread_;
  bool stopped_ = false;
};

// Go's log.Fatalf: the local date and time, the text, status 1 at once.
[[noreturn]] void FatalListen(const Error& err) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp + Sprintf("listen: %s\n", err.Message());
  // The log files are written by their own threads: hand over what they hold first.
  logger::Flush();
  std::fflush(nullptr);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(1);
}

}  // namespace

HTTPServer::HTTPServer(int64_t port, bool debug, std::unique_ptr<Router> router,
                       storage::StoragePtr db)
    : port_(port), debug_(debug), router_(std::move(router)), db_(std::move(db)) {}

std::unique_ptr<HTTPServer> NewHTTPServer(const HTTPServerOption& option) {
  auto router = std::make_unique<Router>();
  router->Use(Recovery());
  router->Use(LoggerMiddleware(logger::Default()));
  router->Use(WhiteListMiddleware(appWhiteList));
  router->Use(CORSMiddleware(DefaultCORSConfig()));
  RouterGroup api = router->Group("/api");
  handler::RouteRegister(api);
  handler::PprofRegister(*router);
  return std::make_unique<HTTPServer>(option.Port, option.Debug, std::move(router),
                                      storage::Driver(storage::kFileDriverName));
}

HTTPListener::Options HTTPServer::ListenerOptions() const {
  HTTPListener::Options options;
  options.admit = [](const HttpRequest& head) {
    return WhiteListAdmits(appWhiteList, head.headers);
  };
  return options;
}

Error HTTPServer::Serve(const Context& ctx, const std::function<void()>& store_taken) {
  // Peers that go away must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  auto [run, cancel] = context::WithCancel(ctx);
  SignalWatch signals(cancel);

  if (db_ == nullptr)
    return Errorf("storage driver %s is not registered", storage::kFileDriverName);
  if (Error err = db_->Init(run); err) return err;
  struct CloseStore {
    storage::Storage* db;
    ~CloseStore() { db->Close(); }
  } close_store{db_.get()};
  if (store_taken) store_taken();
  // Before any request: a create of the name would find the override's configuration.
  (void)logic::RestoreInterruptedOverrides();
  logic::SetInstallGroup(installs_);

  HTTPListener listener(
      [this](const HttpRequest& req, HttpResponse& resp) { router_->ServeHTTP(req, resp); },
      ListenerOptions());
  std::thread serving([this, &listener] {
    logger::Infof("start listening on 0.0.0.0:%d ...", port_);
    Error err = listener.Listen("", port_);
    if (err.ok()) err = listener.Serve();
    if (!errx::Is(err, HTTPListener::ErrServerClosed())) FatalListen(err);
  });

  while (!run.WaitFor(std::chrono::hours(1))) {
  }
  signals.Stop();
  logger::Info("shutting down gracefully, press Ctrl+C again to force");

  auto [deadline, release] = context::WithTimeout(Context::Background(), kShutdownTimeout);
  if (Error err = listener.Shutdown(deadline); err) {
    logger::Fatal("Server forced to shutdown: ", err.Message());
  }
  release();
  serving.join();
  // A status the store refused earlier is written now, so the next start finds it.
  logic::WriteUnsavedStatuses();
  logger::Info("Server exiting");
  // Background installs end with the process. One still running may yet write its status:
  // the store stays open and nothing is destroyed under it; the system releases the store
  // as after a kill, and the stored status stays "deploying".
  if (installs_->Running() > 0) {
    logger::Flush();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  installs_->JoinFinished();
  return {};
}

}  // namespace halyx::api
