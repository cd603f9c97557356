#pragma once

// A child program started for the desktop, its standard output and standard
// error reported line by line and its end once, each from a reader thread of
// its own. The program runs in a process group of its own with this
// process's environment plus the entries of its SidecarSpec.
//
// Thread contract: the returned Sidecar is safe from any thread; the event
// callbacks run on the reader threads (on_exit after the last output line).
// Destroying the Sidecar kills the child's group if it still runs and joins
// the readers; no event comes after that (an exit then goes unreported).

#include <filesystem>
#include <cstddef>
#include <memory>
#include <string_view>

#include "desktop/src/host/host.h"

namespace ostrel::desktop::host {

// The longest output line handed on whole; a longer one is cut to this
// length and ends with kSidecarLineCutMark.
inline constexpr size_t kMaxSidecarLine = 1 << 20;
inline constexpr std::string_view kSidecarLineCutMark = " [line cut]";

// Starts `program` (a path) with `spec`'s arguments and environment.
[[nodiscard]] Result<std::unique_ptr<Sidecar>> start_sidecar_process(const std::filesystem::path& program,
                                                                     const SidecarSpec& spec, SidecarEvents events);

}  // namespace ostrel::desktop::host
