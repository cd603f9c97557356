#include "lib/runtime/error.h"

#include <optional>

namespace ostrel {

struct Error::Node {
  std::string message;
  const Sentinel* sentinel = nullptr;
  std::shared_ptr<const ErrorDetail> detail;
  std::optional<Error> cause;
};

Error::Error(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node_ = std::move(node);
}

Error::Error(const Sentinel& sentinel) {
  auto node = std::make_shared<Node>();
  node->message = std::string(sentinel.text());
  node->sentinel = &sentinel;
  node_ = std::move(node);
}

const std::string& Error::message() const { return node_->message; }

const Error* Error::cause() const { return node_->cause ? &*node_->cause : nullptr; }

const Sentinel* Error::sentinel() const { return node_->sentinel; }

const ErrorDetail* Error::detail_raw() const { return node_->detail.get(); }

Error Error::WithCause(std::string message, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->cause = cause;
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::FromSentinel(const Sentinel& sentinel, std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->sentinel = &sentinel;
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                        const Error* cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->detail = std::move(detail);
  if (cause != nullptr) node->cause = *cause;
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Wrap(const Error& cause, std::string_view context) {
  std::string message;
  message.reserve(context.size() + 2 + cause.message().size());
  message.append(context).append(": ").append(cause.message());
  return Error::WithCause(std::move(message), cause);
}

bool Is(const Error& err, const Sentinel& sentinel) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sentinel() == &sentinel) return true;
  }
  return false;
}

}  // namespace ostrel
