/*
 * Answers a request path from a table of packed assets. serve_asset decodes the path, finds a file
 * or falls back to the index page, unpacks the data and, for HTML, builds a policy with that
 * page's script hashes and puts the nonce into the body. The table and the base policy are only
 * read, so the same ones can serve request after request, while the nonce comes from the caller
 * and should be new for each answer.
 */
#include "desktop/src/host/assets.h"

#include <algorithm>

#include <brotli/decode.h>
#include <openssl/rand.h>

#include "desktop/src/host/host_internal.h"
#include "desktop/src/utils/logging.h"
#include "lib/runtime/utf8.h"

namespace ostrel::desktop::host {
namespace {

log::Logger log_() { return utils::logging::logger("ostrel_io_desktop_lib::assets"); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps the dot in the result. A dot before the last slash belongs to a directory: "/v1.2/readme"
// has its dot at 3 and its last slash at 5, so the extension is empty.
std::string_view extension_of(std::string_view key) {
  const size_t slash = key.rfind('/');
  const size_t dot = key.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return key.substr(dot);
}

}  // namespace

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  // Binary search, so entries must be sorted by key in plain byte order; in an unsorted table,
  // existing files could be missed.
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const EmbeddedAsset& e, std::string_view k) { return e.key < k; });
  return it != entries.end() && it->key == key ? &*it : nullptr;
}

std::span<const std::string_view> AssetTable::hashes_of_page(std::string_view key) const {
  for (const PageScriptHashes& p : page_hashes) {
    if (p.page == key) return p.hashes;
  }
  // A page without inline scripts has no entry, so an empty result is normal and not an error.
  return {};
}

std::string percent_decode(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // Decodes once: "%2541" becomes "%41", not "A". An incomplete or non-hex escape such as "%4"
    // or "%zz" stays as it is.
    if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 && hex_value(path[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2])));
      i += 2;
    } else {
      out.push_back(path[i]);
    }
  }
  // Runs after decoding because escapes can produce bytes that are not valid UTF-8.
  return utf8::ReplaceInvalid(out);
}

std::string_view content_type_for(std::string_view key) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},       {".js", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".woff2", "font/woff2"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".ico", "image/x-icon"},   {".txt", "text/plain"},
  };
  const std::string_view ext = extension_of(key);
  for (const Type& t : kTypes) {
    // The comparison is case-sensitive and includes the dot; an extension not listed gets the
    // generic binary type below.
    if (t.ext == ext) return t.type;
  }
  return "application/octet-stream";
}

std::string render_csp(const CspPolicy& policy) {
  std::string out;
  for (const auto& [directive, sources] : policy.directives) {
    if (!out.empty()) out += "; ";
    out += directive;
    for (const std::string& s : sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::string new_nonce() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The system's random source failing is not something to serve a page
    // through with a guessable nonce.
    std::abort();
  }
  // 16 random bytes become 32 hex characters, which need no escaping in HTML.
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

Result<std::string> brotli_decompress(std::string_view data, size_t plain_size) {
  // One spare byte: the decoder wants room even for an empty file, and a
  // stream longer than recorded then shows as a size mismatch.
  std::string out(plain_size + 1, '\0');
  size_t size = out.size();
  const BrotliDecoderResult r =
      BrotliDecoderDecompress(data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data()));
  // size now holds the bytes written. A stream shorter than recorded succeeds with too small a
  // size, so the result code alone would not catch it.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != plain_size) return Fail("corrupt compressed asset");
  out.resize(size);
  return out;
}

Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path, const CspPolicy& policy,
                                  std::string_view nonce) {
  // Decoding comes before the slashes are stripped, so "%2Fsettings" and "//settings" both end up
  // as the key "/settings".
  std::string path = percent_decode(request_path);
  while (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  std::string key = "/" + path;

  const EmbeddedAsset* asset = table.find(key);
  // "/settings" is tried as "/settings", then "/settings.html", then "/index.html". The last step
  // lets the UI handle its own routes, and also means an unknown path is not reported as an error.
  if (asset == nullptr) {
    log_().Debug("Asset not found: " + key);
    const std::string html = key + ".html";
    asset = table.find(html);
    if (asset == nullptr) {
      log_().Debug("Asset not found: " + html + "; serving /index.html");
      asset = table.find("/index.html");
      if (asset == nullptr) return Fail("the asset table has no /index.html");
    }
  }

  AssetResponse response;
  // From here on the key of the file found is used, not the requested one, so a fallback answer
  // gets the type and hashes of the index page.
  response.key = std::string(asset->key);
  response.content_type = std::string(content_type_for(asset->key));
  if (asset->compressed) {
    Result<std::string> plain = brotli_decompress(asset->data, asset->plain_size);
    if (!plain) return Fail(Wrap(plain.error(), "serve " + response.key));
    response.body = std::move(*plain);
  } else {
    response.body = std::string(asset->data);
  }

  if (response.content_type == "text/html") {
    // Works on a copy: appending to the caller's policy would carry one page's hashes into later
    // answers.
    CspPolicy applied = policy;
    if (auto* script = applied.find("script-src")) {
      for (std::string_view h : table.script_hashes) script->emplace_back(h);
      for (std::string_view h : table.hashes_of_page(asset->key)) script->emplace_back(h);
    }
    response.csp = render_csp(applied);
    // The search resumes after the inserted nonce, so replaced text is not scanned again. The
    // placeholder must not appear inside an inline script, because the script's hash was computed
    // before this replacement and would no longer match.
    for (size_t at = response.body.find(kStyleNoncePlaceholder); at != std::string::npos;
         at = response.body.find(kStyleNoncePlaceholder, at + nonce.size())) {
      response.body.replace(at, kStyleNoncePlaceholder.size(), nonce);
    }
  }
  return response;
}

}  // namespace ostrel::desktop::host
