#pragma once
// Error values of the whole system.
//
// `Error` is a cheap, copyable value: empty on success, otherwise a pointer to an
// immutable node holding the rendered message, an optional coded error (`Errx`), an
// optional typed payload and the wrapped cause. `Wrap(err, "context")` renders
// "context: cause"; `Is` and `As` walk the cause chain, so a coded or typed error is still
// found after any number of wraps. `Result<T>` holds a value or an `Error`.
//
// Thread safety: nodes are immutable once built; any number of threads may copy and read
// the same `Error` at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace halyx::errx {

struct Errx;
struct Node;

class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(const Errx& coded);  // NOLINT: a coded error is an error, as in the callers' texts

  // A plain error with this message.
  static Error New(std::string message);
  // An error whose message is `message`, with a typed payload that `As<T>` finds.
  template <class T>
  static Error WithPayload(std::string message, T payload, Error cause = {});

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The whole message, causes included ("" on success).
  const std::string& Message() const;
  // The wrapped cause (empty when there is none).
  Error Cause() const;
  // The coded error of this node itself (not of its causes), if any.
  const Errx* Coded() const;
  // Identity of the node: two copies of one error compare equal, two errors with the
  // same text do not.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  friend Error Wrap(const Error& cause, std::string context);
  friend Error WrapRaw(const Error& cause, std::string message);
  template <class T>
  friend const T* As(const Error& err);

  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  static Error Make(std::string message, std::optional<Errx> coded,
                    std::shared_ptr<const void> payload, const std::type_info* payload_type,
                    Error cause);
  const Node* node() const { return node_.get(); }

  std::shared_ptr<const Node> node_;
};

// One value for a Go-style format text (see Sprintf in gofmt.h).
class Arg {
 public:
  using Value = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                             std::vector<std::string>, Error>;

  Arg() = default;
  Arg(std::nullptr_t) {}
  Arg(bool v) : v_(v) {}
  Arg(char v) : v_(static_cast<int64_t>(v)) {}
  Arg(signed char v) : v_(static_cast<int64_t>(v)) {}
  Arg(short v) : v_(static_cast<int64_t>(v)) {}
  Arg(int v) : v_(static_cast<int64_t>(v)) {}
  Arg(long v) : v_(static_cast<int64_t>(v)) {}
  Arg(long long v) : v_(static_cast<int64_t>(v)) {}
  Arg(unsigned char v) : v_(static_cast<uint64_t>(v)) {}
  Arg(unsigned short v) : v_(static_cast<uint64_t>(v)) {}
  Arg(unsigned v) : v_(static_cast<uint64_t>(v)) {}
  Arg(unsigned long v) : v_(static_cast<uint64_t>(v)) {}
  Arg(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}
  Arg(float v) : v_(static_cast<double>(v)) {}
  Arg(double v) : v_(v) {}
  Arg(const char* v) : v_(std::string(v ? v : "")) {}
  Arg(std::string v) : v_(std::move(v)) {}
  Arg(std::string_view v) : v_(std::string(v)) {}
  Arg(std::vector<std::string> v) : v_(std::move(v)) {}
  Arg(Error v) : v_(std::move(v)) {}
  Arg(const Errx& v);

  const Value& value() const { return v_; }

 private:
  Value v_;
};

using Args = std::vector<Arg>;

// The coded error: a code, a Go-style format text, its values and an optional host.
struct Errx {
  int64_t Code = 0;
  std::string Msg;
  errx::Args Args;
  std::string Host;

  // "[HALYX-%d] %s%s": the code, "[HOST:%s] " when a host is set, then the message,
  // formatted with the values when there are any, else exactly as written.
  std::string Error() const;
  template <class... A>
  Errx WithArgs(A&&... values) const {
    Errx copy = *this;
    copy.Args = errx::Args{Arg(std::forward<A>(values))...};
    return copy;
  }
  Errx WithArgList(errx::Args values) const {
    Errx copy = *this;
    copy.Args = std::move(values);
    return copy;
  }
  Errx WithHost(std::string host) const {
    Errx copy = *this;
    copy.Host = std::move(host);
    return copy;
  }
  // 127 for codes 4000 to 4999, else 1.
  int ExitCode() const { return Code / 1000 == 4 ? 127 : 1; }
};

struct Node {
  std::string message;
  std::optional<Errx> coded;
  std::shared_ptr<const void> payload;
  const std::type_info* payload_type = nullptr;
  Error cause;
};

// "context: cause". Wrapping an empty error gives an empty error.
Error Wrap(const Error& cause, std::string context);
// An error with exactly `message` that keeps `cause` for Is/As (Go's "%w" with a text
// of the caller's own making).
Error WrapRaw(const Error& cause, std::string message);

// True when `err` or one of its causes carries the coded error `code` (same Code).
bool Is(const Error& err, const Errx& code);
// True when `err` or one of its causes is the very node `target` (a sentinel value).
bool Is(const Error& err, const Error& target);

// The first payload of type T down the chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Node* n = err.node(); n != nullptr; n = n->cause.node()) {
    if (n->payload_type != nullptr && *n->payload_type == typeid(T)) {
      return static_cast<const T*>(n->payload.get());
    }
  }
  return nullptr;
}

template <class T>
Error Error::WithPayload(std::string message, T payload, Error cause) {
  auto p = std::make_shared<const T>(std::move(payload));
  return Make(std::move(message), std::nullopt, std::move(p), &typeid(T), std::move(cause));
}

// The mark of a failure of the service itself (its files, threads, memory or store), as
// against one of the request or configuration it was given; the API answers the two apart.
struct InternalFault {};
// `err` with its message and causes, marked as the service's own failure (empty stays empty).
inline Error Internal(const Error& err) {
  if (err.ok()) return err;
  return Error::WithPayload(err.Message(), InternalFault{}, err);
}
// True when `err` or one of its causes is marked by Internal.
inline bool IsInternal(const Error& err) { return As<InternalFault>(err) != nullptr; }

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}    // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}    // NOLINT
  Result(const Errx& err) : v_(std::in_place_index<1>, Error(err)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T value_or(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  // The error; empty when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace halyx::errx

namespace halyx {
using errx::Error;
using errx::Result;
}  // namespace halyx
