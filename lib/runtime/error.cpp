/*
 * Builds and inspects error values as immutable nodes held through shared pointers. Each
 * constructor or builder fills a fresh mutable node and then stores it as const, so copies of an
 * error can share it without locking. Wrapping adds a node on top of the old one, which forms the
 * chain that the sentinel search walks. Errno values enter that scheme through a switch that picks
 * a sentinel, or none.
 */
#include "lib/runtime/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

namespace ostrel {

struct Error::Node {
  std::string message;
  const Sentinel* sentinel = nullptr;
  std::shared_ptr<const ErrorDetail> detail;
  std::optional<Error> cause;
  std::vector<Error> joined;
};

Error::Error(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node_ = std::move(node);
}

Error::Error(const Sentinel& sentinel) {
  auto node = std::make_shared<Node>();
  node->message = std::string(sentinel.text());
  // Stores the address, not a copy, because Is() compares addresses; the sentinel must therefore
  // outlive every error made from it.
  node->sentinel = &sentinel;
  node_ = std::move(node);
}

const std::string& Error::message() const { return node_->message; }

// The pointer aims into this error's node, so it is valid only while some copy of the error keeps
// that node alive.
const Error* Error::cause() const { return node_->cause ? &*node_->cause : nullptr; }

const Sentinel* Error::sentinel() const { return node_->sentinel; }

const ErrorDetail* Error::detail_raw() const { return node_->detail.get(); }

const std::vector<Error>& Error::joined() const { return node_->joined; }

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
  // Copying the cause shares its node, so the caller's object may go away afterwards.
  if (cause != nullptr) node->cause = *cause;
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::Join(std::vector<Error> errors) {
  auto node = std::make_shared<Node>();
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) node->message.push_back('\n');
    node->message.append(errors[i].message());
  }
  // Must come after the loop, which still reads the messages out of `errors`.
  node->joined = std::move(errors);
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Wrap(const Error& cause, std::string_view context) {
  std::string message;
  message.reserve(context.size() + 2 + cause.message().size());
  message.append(context).append(": ").append(cause.message());
  return Error::WithCause(std::move(message), cause);
}

bool Is(const Error& err, const Sentinel& sentinel) {
  // Walks causes in a loop and recurses only into joined errors, so a long plain chain uses no
  // extra stack.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sentinel() == &sentinel) return true;
    for (const Error& j : e->joined()) {
      if (Is(j, sentinel)) return true;
    }
  }
  return false;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text, in `buf` or static.
  std::string text = ::strerror_r(errnum, buf, sizeof buf);
  // The cast to unsigned char is needed because tolower is undefined for negative char values
  // other than EOF.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error OsError(std::string_view op, std::string_view path, int errnum) {
  std::string message{op};
  if (!path.empty()) message.append(" ").append(path);
  message.append(": ").append(ErrnoText(errnum));
  switch (errnum) {
    case ENOENT: return Error::FromSentinel(kErrNotExist, std::move(message));
    case EEXIST: return Error::FromSentinel(kErrExist, std::move(message));
    // Both codes share one sentinel; the message still tells them apart by their text.
    case EACCES:
    case EPERM: return Error::FromSentinel(kErrPermission, std::move(message));
    default: return Error(std::move(message));
  }
}

}  // namespace ostrel
