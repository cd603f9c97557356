#pragma once

// The asset table of the web UI built into this program (generated at build
// time from the UI's build output).

#include "desktop/src/host/assets.h"

namespace ostrel::desktop::host {

const AssetTable& ui_asset_table();

}  // namespace ostrel::desktop::host
