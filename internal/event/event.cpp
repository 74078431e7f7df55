/*
 * An event bus keyed by topic string. Subscribe and Unsubscribe change the per-topic handler lists
 * under a mutex. The three Publish helpers log the event at debug level and build an Event.
 * Publish copies the topic's list under the lock and calls the handlers after releasing it.
 */
#include "internal/event/event.h"

#include <stdexcept>

#include "internal/logger/logger.h"

namespace halyx::event {

// Wraps the callable in a shared pointer, whose identity is what Unsubscribe compares.
Handler NewHandler(std::function<void(const Event&)> fn) {
  return std::make_shared<const std::function<void(const Event&)>>(std::move(fn));
}

void Bus::PublishTaskBegin(const std::string& task) {
  logger::WithField("task", task)->Debug("TaskBegin");
  Publish(Event{kTaskBegin, task, {}, {}});
}

void Bus::PublishTaskFinish(const std::string& task, const Error& err) {
  logger::WithFields({{"task", task}, {"error", err}})->Debug("TaskFinish");
  Publish(Event{kTaskFinish, task, err, {}});
}

void Bus::PublishTaskProgess(const std::string& task, const std::string& progress) {
  logger::WithFields({{"task", task}, {"progress", progress}})->Debug("TaskProgess");
  Publish(Event{kTaskProgress, task, {}, progress});
}

// Rejects both a null pointer and a pointer to an empty std::function before taking the lock.
void Bus::Subscribe(const Kind& kind, Handler handler) {
  if (!handler || !*handler)
    throw std::logic_error("event: subscribe " + kind + ": not a function");
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[kind].push_back(std::move(handler));
}

void Bus::Unsubscribe(const Kind& kind, const Handler& handler) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = handlers_.find(kind);
  if (it == handlers_.end() || it->second.empty()) {
    throw std::logic_error("event: unsubscribe " + kind + ": topic doesn't exist");
  }
  auto& list = it->second;
  // Only the first matching entry is removed, so a handler subscribed twice stays subscribed once.
  for (auto e = list.begin(); e != list.end(); ++e) {
    if (*e == handler) {
      list.erase(e);
      break;
    }
  }
  // An emptied topic is erased, so unsubscribing from it again throws.
  if (list.empty()) handlers_.erase(it);
}

void Bus::Publish(const Event& e) {
  std::vector<Handler> list;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = handlers_.find(e.kind);
    if (it == handlers_.end()) return;
    // The copy lets handlers subscribe or unsubscribe while running without deadlocking on mu_;
    // changes made during a publish take effect from the next publish.
    list = it->second;
  }
  for (const auto& h : list) (*h)(e);
}

}  // namespace halyx::event
