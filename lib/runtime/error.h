#pragma once

// Error values for every component: a message, an optional cause chain, an
// optional sentinel identity and an optional typed detail. Errors are cheap to
// copy (one shared pointer) and immutable, so they are safe to share between
// threads.
//
// Sentinels are constexpr `Sentinel` objects declared in the namespace that
// returns them (`inline constexpr Sentinel kErrNotFound{"not found"};`). An
// error made from a sentinel, or one that wraps such an error at any depth,
// answers `Is(err, kErrNotFound)`: identity is the sentinel's address, never
// its text.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ostrel {

// A known condition, compared by identity. Must have static storage duration.
class Sentinel {
 public:
  constexpr explicit Sentinel(std::string_view text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// Extra typed information an error can carry (a classification, a list of
// failed rows). Found through the chain with `Error::As<T>()`.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A plain error with the given message and no cause.
  explicit Error(std::string message);
  // The sentinel itself: its text, and Is(err, sentinel) holds.
  Error(const Sentinel& sentinel);  // NOLINT: implicit on purpose, `return kErrX;`

  // The full text, causes included ("configstore: get value \"x\": not found").
  const std::string& message() const;
  // The wrapped error, or nullptr at the end of the chain.
  const Error* cause() const;
  // The sentinel of this link only (not of its causes), or nullptr.
  const Sentinel* sentinel() const;

  // The errors a Join holds (empty for any other error).
  const std::vector<Error>& joined() const;

  // The first detail of type T in this error, its causes and the errors it
  // joins (depth first), or nullptr. The pointer lives as long as any copy
  // of this error.
  template <typename T>
  const T* As() const {
    if (const auto* d = dynamic_cast<const T*>(detail_raw())) return d;
    if (const Error* c = cause()) {
      if (const T* d = c->template As<T>()) return d;
    }
    for (const Error& j : joined()) {
      if (const T* d = j.template As<T>()) return d;
    }
    return nullptr;
  }

  // Builders for the less common shapes.
  // An error with its own full message that keeps `cause` reachable (Go's
  // fmt.Errorf with %w in the middle of a text).
  static Error WithCause(std::string message, const Error& cause);
  // An error with a custom message that still answers Is(err, sentinel).
  static Error FromSentinel(const Sentinel& sentinel, std::string message);
  // An error carrying a typed detail.
  static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                          const Error* cause = nullptr);
  // Several errors as one (Go's errors.Join): the messages joined by "\n",
  // and Is()/As() see every one of them. Requires: `errors` not empty.
  static Error Join(std::vector<Error> errors);

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const ErrorDetail* detail_raw() const;
  std::shared_ptr<const Node> node_;
};

// "context: cause" with `cause` kept reachable.
Error Wrap(const Error& cause, std::string_view context);

// True when `err`, any error it wraps or any error it joins was made from
// `sentinel`.
bool Is(const Error& err, const Sentinel& sentinel);

// A T, or the Error saying why there is none. A std::expected in every way
// but one: it is [[nodiscard]], so a caller that drops one gets a warning on
// every function that returns it. Drop one on purpose with `(void)` and a
// comment saying why.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  // From the plain std::expected that transform() and friends return.
  Result(const Base& other) : Base(other) {}  // NOLINT: implicit on purpose
  Result(Base&& other) : Base(std::move(other)) {}  // NOLINT: implicit on purpose

  // `result == value` as std::expected compares them. Declared here so that
  // the Result side is an exact match and the comparison has one reading.
  template <typename U>
    requires(!std::is_base_of_v<Base, U>)
  friend constexpr bool operator==(const Result& result, const U& value) {
    return static_cast<const Base&>(result) == value;
  }
};
using Status = Result<void>;

// Spelled-out success for a Status, so `return OkStatus();` reads as intended.
inline Status OkStatus() { return {}; }

// Short forms for returning failures.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const Sentinel& sentinel) {
  return std::unexpected<Error>(Error(sentinel));
}

// Operating-system failures, worded as Go's os package words them.
// Failures that callers commonly act on answer Is() for these sentinels.
inline constexpr Sentinel kErrNotExist{"file does not exist"};      // ENOENT
inline constexpr Sentinel kErrExist{"file already exists"};         // EEXIST
inline constexpr Sentinel kErrPermission{"permission denied"};      // EACCES, EPERM

// The text of an errno value in Go's wording: the C library's text with a
// lower-case first letter ("no such file or directory").
std::string ErrnoText(int errnum);
// "<op> <path>: <errno text>" (Go's *os.PathError), carrying kErrNotExist,
// kErrExist or kErrPermission when `errnum` is one of theirs. With an empty
// path: "<op>: <errno text>".
Error OsError(std::string_view op, std::string_view path, int errnum);

}  // namespace ostrel
