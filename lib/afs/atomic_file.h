#pragma once

// Atomic replacement of files that hold state. The new contents go to a
// temporary file in the target's directory, are flushed to disk, and the
// temporary file is renamed over the target, so a reader (or a restart after a
// crash) sees either the old file or the new one, never a mix. Safe from any
// thread; two writers of the same path race only in which one wins.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "lib/runtime/error.h"

namespace ostrel::afs {

// Replaces `path` with `data`. The file ends up with exactly `mode` (the
// process umask does not apply); the directory must exist. On failure the
// target is untouched and no temporary file is left behind. A target that is
// a symbolic link is replaced by a regular file; the link's target stays.
[[nodiscard]] Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                                     mode_t mode);

}  // namespace ostrel::afs
