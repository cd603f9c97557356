#pragma once

// Guard calls a callable supplied by another component (a hook, a callback,
// a tool, a worker body) so that an exception escaping it becomes an error
// value instead of a crash, the way a recovered panic does:
//
//   Status s = Guard([&] { hook(ctx, run); });            // void  -> Status
//   Result<int> n = Guard([&] { return Count(); });       // T     -> Result<T>
//   Status s = Guard([&] { return Save(); });             // Status passes through
//   Result<T> r = Guard([&] { return Load(); }, "BeforeRun panic");
//
// The error for an exception reads "<prefix>: <value>" (prefix "panic" by
// default), where the value is the exception's what(), a thrown std::string
// or C string itself, or "exception of type <T>" for anything else. An
// ostrel::Error thrown as an exception is treated as an error value: the
// message is "<prefix>: <its message>" and it stays reachable as the cause, so
// Is() sees its sentinels. Every such error carries a PanicDetail. Stateless;
// safe from any thread.

#include <concepts>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <cxxabi.h>

#include "lib/runtime/error.h"

namespace ostrel {

// Found with err.As<PanicDetail>() on an error made by Guard: what was thrown.
struct PanicDetail final : ErrorDetail {
  std::string value;          // the thrown value as text (see above)
  std::optional<Error> error;  // set when an ostrel::Error was thrown
};

namespace guard_internal {

template <typename R>
struct Wrapped {
  using type = Result<std::remove_cvref_t<R>>;
};
template <>
struct Wrapped<void> {
  using type = Status;
};
template <typename U>
struct Wrapped<std::expected<U, Error>> {
  using type = std::expected<U, Error>;
};
template <typename U>
struct Wrapped<Result<U>> {
  using type = Result<U>;
};

// The error for the exception being handled. Requires: called in a catch
// block.
Error CurrentPanic(std::string_view prefix);

}  // namespace guard_internal

// Calls `fn()`; see the header comment for the result.
template <typename F>
  requires std::invocable<F&>
auto Guard(F&& fn, std::string_view prefix = "panic") ->
    typename guard_internal::Wrapped<std::invoke_result_t<F&>>::type {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      std::invoke(fn);
      return OkStatus();
    } else {
      return std::invoke(fn);
    }
  } catch (const abi::__forced_unwind&) {
    throw;  // thread cancellation must keep unwinding
  } catch (...) {
    return Fail(guard_internal::CurrentPanic(prefix));
  }
}

}  // namespace ostrel
