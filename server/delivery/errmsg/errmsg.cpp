/*
 * Builds the apology a user sees when a request fails. FormatErrorMessage maps the error category
 * to a set of three wordings, lets the picker choose one, and appends it to whatever partial
 * answer exists. RandomPick is a picker that may be called from several threads, sharing one
 * locked generator.
 */
#include "server/delivery/errmsg/errmsg.h"

#include <array>
#include <mutex>
#include <random>

namespace ostrel::delivery::errmsg {
namespace {

using Texts = std::array<std::string_view, 3>;

constexpr Texts kTransient = {
    "I ran into a temporary issue and couldn't complete your request. Please try again in a moment.",
    "Something went wrong on my end (a temporary glitch). Could you try again?",
    "I hit a temporary snag while processing your request. Give it another try shortly.",
};
constexpr Texts kPermanent = {
    "I wasn't able to process your request due to a configuration issue. Please check your setup or contact "
    "support.",
    "Something is misconfigured and I can't complete this request. Please review the server settings.",
    "I'm unable to handle this request right now due to a service configuration problem.",
};
constexpr Texts kSession = {
    "This conversation ran into a session issue. Try sending your message again, or start a new conversation if "
    "the problem persists.",
    "I encountered a problem with the conversation state. Please try again or start fresh.",
    "Something went wrong with the session. A retry or new conversation should fix it.",
};
constexpr Texts kInternal = {
    "I ran into an unexpected error. Please try again, and if the issue continues, check the server logs.",
    "Something unexpected went wrong. Please try again in a moment.",
    "I hit an internal error while working on your request. Please try again.",
};

// Matching is exact, and an unknown or empty category gets the internal wording. The returned
// reference stays valid because the sets are constants with static lifetime.
const Texts& TextsOf(std::string_view category) {
  if (category == "transient") return kTransient;
  if (category == "permanent") return kPermanent;
  if (category == "session") return kSession;
  return kInternal;
}

}  // namespace

// n must be at least 1: with 0, n - 1 would wrap to the largest size_t.
size_t RandomPick(size_t n) {
  struct Generator {
    std::mutex mu;
    std::mt19937_64 engine{std::random_device{}()};  // guarded by mu
  };
  // Left alive so that a thread still running during process exit finds a usable mutex and engine.
  static Generator* const g = new Generator();  // never destroyed
  std::lock_guard lock{g->mu};
  return std::uniform_int_distribution<size_t>(0, n - 1)(g->engine);
}

std::string FormatErrorMessage(std::string_view category, std::string_view partial, const Picker& pick) {
  const Texts& texts = TextsOf(category);
  // The modulo keeps any picker in range: a result of 7 selects index 1 of the three texts.
  const std::string_view text = texts[pick(texts.size()) % texts.size()];
  if (partial.empty()) return std::string(text);
  while (!partial.empty() && (partial.back() == ' ' || partial.back() == '\n')) partial.remove_suffix(1);
  // With the partial "Half done \n" the user sees "Half done", a divider line, then the message.
  return std::string(partial) + "\n\n---\n\n" + std::string(text);
}

}  // namespace ostrel::delivery::errmsg
