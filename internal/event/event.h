#pragma once
// A topic-based event bus for task progress: "task_begin", "task_finish" and
// "task_progress". Publishing logs the event at debug level and calls every handler of
// the topic on the publishing thread, in the order of subscription.
//
// Handlers are compared by identity (the shared pointer). Subscribing an empty handler or
// unsubscribing from a topic without subscribers is a programming error and throws
// std::logic_error.
//
// Thread safety: any thread may publish, subscribe and unsubscribe; handlers run outside
// the bus's lock.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/errx/error.h"

namespace halyx::event {

using Kind = std::string;
inline const Kind kTaskBegin = "task_begin";
inline const Kind kTaskFinish = "task_finish";
inline const Kind kTaskProgress = "task_progress";

// One published event: the task's text, and the error (finish) or text (progress).
struct Event {
  Kind kind;
  std::string task;
  Error err;
  std::string progress;
};

using Handler = std::shared_ptr<const std::function<void(const Event&)>>;
Handler NewHandler(std::function<void(const Event&)> fn);

class Bus {
 public:
  void PublishTaskBegin(const std::string& task);
  void PublishTaskFinish(const std::string& task, const Error& err);
  void PublishTaskProgess(const std::string& task, const std::string& progress);

  void Subscribe(const Kind& kind, Handler handler);
  void Unsubscribe(const Kind& kind, const Handler& handler);

 private:
  void Publish(const Event& e);

  std::mutex mu_;
  std::map<Kind, std::vector<Handler>> handlers_;
};

}  // namespace halyx::event
