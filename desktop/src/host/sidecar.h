#pragma once

// A child program started for the desktop, its standard output and standard
// error reported line by line and its end once, each from a reader thread of
// its own. The program runs in a process group of its own with this
// process's environment plus the entries of its SidecarSpec.
//
// Thread contract: the returned Sidecar is safe from any thread; the event
// callbacks run on the reader threads (on_exit after the last output line).

#include <filesystem>
#include <memory>

#include "desktop/src/host/host.h"

namespace ostrel::desktop::host {

// Starts `program` (a path) with `spec`'s arguments and environment.
[[nodiscard]] Result<std::unique_ptr<Sidecar>> start_sidecar_process(const std::filesystem::path& program,
                                                                     const SidecarSpec& spec, SidecarEvents events);

}  // namespace ostrel::desktop::host
