/*
 * Builds and inspects immutable error nodes: every constructor goes through Make, which fills one
 * Node and freezes it behind a shared pointer to const, so copies share it. Wrap and WrapRaw chain
 * a new node onto a non-empty cause, and both Is overloads walk that chain through Cause.
 */
#include "internal/errx/error.h"

#include "internal/errx/gofmt.h"

namespace halyx::errx {

namespace {
// Message returns a reference, so the empty error needs a string that outlives every call.
const std::string kEmpty;
}

// The text is rendered once here, while a copy of the Errx stays on the node for Coded and Is.
Error::Error(const Errx& coded) { *this = Make(coded.Error(), coded, nullptr, nullptr, {}); }

Error Error::New(std::string message) {
  return Make(std::move(message), std::nullopt, nullptr, nullptr, {});
}

Error Error::Make(std::string message, std::optional<Errx> coded,
                  std::shared_ptr<const void> payload, const std::type_info* payload_type,
                  Error cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->coded = std::move(coded);
  n->payload = std::move(payload);
  n->payload_type = payload_type;
  n->cause = std::move(cause);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

const std::string& Error::Message() const { return node_ ? node_->message : kEmpty; }

Error Error::Cause() const { return node_ ? node_->cause : Error(); }

const Errx* Error::Coded() const { return node_ && node_->coded ? &*node_->coded : nullptr; }

Arg::Arg(const Errx& v) : v_(Error(v)) {}

std::string Errx::Error() const {
  std::string out = "[HALYX-" + std::to_string(Code) + "] ";
  if (!Host.empty()) out += "[HOST:" + Host + "] ";
  out += Args.empty() ? Msg : Sprintf(Msg, Args);
  return out;
}

Error Wrap(const Error& cause, std::string context) {
  if (cause.ok()) return {};
  // Each wrap copies the whole cause text, e.g. wrapping "nil config" under "load" gives "load:
  // nil config".
  context += ": ";
  context += cause.Message();
  return Error::Make(std::move(context), std::nullopt, nullptr, nullptr, cause);
}

Error WrapRaw(const Error& cause, std::string message) {
  if (cause.ok()) return {};
  return Error::Make(std::move(message), std::nullopt, nullptr, nullptr, cause);
}

bool Is(const Error& err, const Errx& code) {
  for (Error e = err; e; e = e.Cause()) {
    if (const Errx* c = e.Coded(); c != nullptr && c->Code == code.Code) return true;
  }
  return false;
}

bool Is(const Error& err, const Error& target) {
  for (Error e = err; e; e = e.Cause()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

}  // namespace halyx::errx
