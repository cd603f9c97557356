/*
 * Turns the exception currently being handled into an Error by rethrowing it, sorting it by type,
 * and recording its text in a PanicDetail that travels with the message.
 */
#include "lib/runtime/guard.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace ostrel::guard_internal {
namespace {

std::string TypeName(const std::type_info* type) {
  if (type == nullptr) return "unknown";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

}  // namespace

Error CurrentPanic(std::string_view prefix) {
  auto detail = std::make_shared<PanicDetail>();
  try {
    // Rethrows the exception the caller is handling; with none active this would call
    // std::terminate.
    throw;
  } catch (const Error& err) {
    detail->value = err.message();
    detail->error = err;
  } catch (const std::exception& e) {
    detail->value = e.what();
  } catch (const std::string& s) {
    detail->value = s;
  } catch (const char* s) {
    detail->value = s == nullptr ? "(null)" : s;
  } catch (...) {
    detail->value = "exception of type " + TypeName(abi::__cxa_current_exception_type());
  }
  std::string message{prefix};
  message.append(": ").append(detail->value);
  // Copied first because the call below moves detail away, and the order in which its arguments
  // are evaluated is unspecified.
  std::optional<Error> cause = detail->error;
  return Error::WithDetail(std::move(message), std::move(detail), cause ? &*cause : nullptr);
}

}  // namespace ostrel::guard_internal
