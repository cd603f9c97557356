#pragma once

// The words a user reads when a run failed: one of three texts for the
// error's category ("transient", "permanent", "session", "internal"; any
// other category reads as "internal"), after the partial answer when the run
// produced one.
//
// Safe from any thread; the default generator locks itself.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ostrel::delivery::errmsg {

// Picks an index below `n` (n > 0).
using Picker = std::function<size_t(size_t n)>;

// A uniform pick from a process-wide generator, safe for concurrent use.
size_t RandomPick(size_t n);

// The message for an error of `category`. With `partial` non-empty: the
// partial text without trailing spaces and line feeds, "\n\n---\n\n", then
// the text.
std::string FormatErrorMessage(std::string_view category, std::string_view partial,
                               const Picker& pick = RandomPick);

}  // namespace ostrel::delivery::errmsg
