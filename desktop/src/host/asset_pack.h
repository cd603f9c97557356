#pragma once

// Packing a directory of built web assets into the form of the asset table:
// every regular file keyed "/" + its relative path, sorted, Brotli-compressed
// (WOFF2 fonts as they are), with the CSP hash sources of every .js file and
// of each HTML page's inline scripts computed from the plain content. The
// generator writes a pack out as C++ source; the loopback asset server can
// also serve a pack made at start from a directory.
//
// Thread contract: pure functions; a PackedAssets is a plain value.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "desktop/src/host/assets.h"
#include "lib/runtime/error.h"

namespace ostrel::desktop::host {

struct PackedFile {
  std::string key;
  std::string data;  // as stored
  size_t plain_size = 0;
  bool compressed = true;
};

struct PackedAssets {
  std::vector<PackedFile> files;  // sorted by key
  std::vector<std::string> script_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes;
  std::string input_digest;  // hex SHA-256 over every key and content
};

// Packs the files below `dir`. Fails when it is not a readable directory or
// has no index.html.
[[nodiscard]] Result<PackedAssets> pack_directory(const std::filesystem::path& dir);

// "'sha256-<base64 of the digest of data>'".
std::string csp_hash_source(std::string_view data);

// The text of each <script> element of `html` that has no src attribute,
// exactly as it stands between the tags.
std::vector<std::string> inline_scripts(std::string_view html);

// An AssetTable over a pack; the pack must outlive it and stay unchanged.
class PackedTable {
 public:
  explicit PackedTable(const PackedAssets& pack);
  PackedTable(const PackedTable&) = delete;
  PackedTable& operator=(const PackedTable&) = delete;
  const AssetTable& table() const { return table_; }

 private:
  std::vector<EmbeddedAsset> entries_;
  std::vector<std::string_view> script_hashes_;
  std::vector<std::vector<std::string_view>> page_lists_;
  std::vector<PageScriptHashes> pages_;
  AssetTable table_;
};

}  // namespace ostrel::desktop::host
