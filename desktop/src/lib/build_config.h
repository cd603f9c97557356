#pragma once

// The build mode this program was compiled for (the CMake option
// OSTREL_DESKTOP_DEVELOPMENT, off by default). The entry point hands it to
// the setup procedure; the core never looks it up elsewhere.

#include "desktop/src/utils/build_mode.h"

namespace ostrel::desktop {

#if defined(OSTREL_DESKTOP_DEVELOPMENT_BUILD)
inline constexpr utils::BuildMode kCompiledBuildMode = utils::BuildMode::kDevelopment;
#else
inline constexpr utils::BuildMode kCompiledBuildMode = utils::BuildMode::kRelease;
#endif

}  // namespace ostrel::desktop
