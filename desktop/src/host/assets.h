#pragma once

// The embedded web UI: a constant table of files, generated at build time
// from the UI's build output (see asset_gen.cpp), and the lookup that answers
// a request of the web view to the application's origin. The same lookup and
// header code serve the window's custom scheme and the loopback test server.
//
// Thread contract: the table is constant; every function is pure apart from
// the debug log of a miss, and safe from any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/src/host/app_config.h"
#include "lib/runtime/error.h"

namespace ostrel::desktop::host {

// One file. Keys begin with "/" ("/index.html", "/_app/env.js").
struct EmbeddedAsset {
  std::string_view key;
  std::string_view data;  // Brotli-compressed unless `compressed` is false
  size_t plain_size = 0;
  bool compressed = true;  // fonts are stored as they are
};

// The CSP hash sources of the inline scripts of one HTML page.
struct PageScriptHashes {
  std::string_view page;  // an asset key
  std::span<const std::string_view> hashes;
};

// A generated table. `entries` is sorted by key (binary search);
// `script_hashes` holds "'sha256-<base64>'" of every .js file, and
// `page_hashes` those of each page's inline scripts, all computed from the
// plain content.
struct AssetTable {
  std::span<const EmbeddedAsset> entries;
  std::span<const std::string_view> script_hashes;
  std::span<const PageScriptHashes> page_hashes;

  // The entry with `key`, or null.
  const EmbeddedAsset* find(std::string_view key) const;
  // The inline-script hashes of page `key` (empty when it has none).
  std::span<const std::string_view> hashes_of_page(std::string_view key) const;
};

// The placeholder that index.html carries as the nonce of its inline style
// element; each serve replaces it by a fresh nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__OSTREL_STYLE_NONCE__";

// An answer to one request.
struct AssetResponse {
  std::string key;           // the entry served
  std::string content_type;  // e.g. "text/html"
  std::string body;          // plain content
  // The Content-Security-Policy header value; HTML answers only.
  std::optional<std::string> csp;
};

// Decodes %XX sequences. A "%" not followed by two hex digits stays as it is;
// bytes that are not valid UTF-8 afterwards become U+FFFD.
std::string percent_decode(std::string_view path);

// The content type of a key by its extension; "application/octet-stream"
// for an unknown one.
std::string_view content_type_for(std::string_view key);

// The policy as a header value: "directive source source; directive ...".
std::string render_csp(const CspPolicy& policy);

// A fresh nonce (128 random bits, hex).
std::string new_nonce();

// Answers `request_path` (the URL's path, still percent-encoded) from
// `table`: the decoded path as a key, else with ".html" appended, else
// "/index.html"; an empty path or "/" means index.html. An HTML answer gets
// `policy` with the table's script hashes and the page's inline-script hashes
// added to script-src, and `nonce` in place of the placeholder in its body.
// The nonce is not added to style-src: a nonce there makes browsers ignore
// 'unsafe-inline', which would block every style attribute and every other
// style element of the UI; 'unsafe-inline' already admits the nonced one.
// Fails only when the table has no index.html to fall back on or an entry
// does not decompress.
[[nodiscard]] Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path,
                                                const CspPolicy& policy, std::string_view nonce);

// Brotli-decompresses `data` whose plain size is `plain_size`.
[[nodiscard]] Result<std::string> brotli_decompress(std::string_view data, size_t plain_size);

}  // namespace ostrel::desktop::host
