/*
 * Reads a directory of web assets into memory and turns it into a pack: sorted, mostly compressed
 * file data together with the script hashes a content-security policy needs. Hashes and sizes are
 * taken from the plain content before compression, because a browser checks the decoded text.
 * PackedTable then lays views over a finished pack in the shape the asset lookup expects, without
 * copying file data or hashes.
 */
#include "desktop/src/host/asset_pack.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include "desktop/src/host/host_internal.h"
#include "lib/runtime/base64.h"
#include "lib/runtime/text.h"

namespace ostrel::desktop::host {
namespace {

namespace fs = std::filesystem;

// Returns the 32 raw digest bytes, not text; callers apply base64 or hex themselves.
std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

bool has_extension(std::string_view key, std::string_view ext) {
  return key.size() >= ext.size() && EqualFoldAscii(key.substr(key.size() - ext.size()), ext);
}

Result<std::string> brotli(const std::string& plain) {
  size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 64;
  std::string out(size, '\0');
  // size goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // resize below.
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return Fail("compression failed");
  }
  out.resize(size);
  return out;
}

Result<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Fail("cannot open " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail("cannot read " + p.string());
  return ss.str();
}

}  // namespace

std::string csp_hash_source(std::string_view data) { return "'sha256-" + EncodeBase64(sha256(data)) + "'"; }

// Searches a lowercased copy so that "<SCRIPT" matches too, and uses the offsets found there on
// the original. An element without a closing tag ends the scan and is not reported.
std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  const std::string low = AsciiLower(html);
  size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    const std::string_view attrs(low.data() + pos + 7, tag_end - pos - 7);
    const size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = false;
    // "src" counts as the attribute when it starts the text or follows whitespace, and an equals
    // sign comes next, with optional spaces between. In "data-src=" the character before it is a
    // hyphen, so that script still counts as inline.
    for (size_t a = attrs.find("src"); a != std::string_view::npos; a = attrs.find("src", a + 3)) {
      const bool starts = a == 0 || std::isspace(static_cast<unsigned char>(attrs[a - 1]));
      size_t after = a + 3;
      while (after < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[after]))) ++after;
      if (starts && after < attrs.size() && attrs[after] == '=') has_src = true;
    }
    // Taken from the original text, not the lowercased copy: the hash must match the script byte
    // for byte, including its whitespace.
    if (!has_src) out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close;
  }
  return out;
}

Result<PackedAssets> pack_directory(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Fail(dir.string() + " is not a directory");
  struct Plain {
    std::string key;
    std::string content;
  };
  std::vector<Plain> plain;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    Result<std::string> content = read_file(it->path());
    if (!content) return Fail(content.error());
    plain.push_back({"/" + fs::relative(it->path(), dir).generic_string(), std::move(*content)});
  }
  // An iteration error also ends the loop, so without this check a partly read directory would be
  // packed as if complete.
  if (ec) return Fail("reading " + dir.string() + ": " + ec.message());
  // Directory iteration has no fixed order. Sorting makes the digest repeatable and meets the
  // binary search in AssetTable::find, which compares keys the same way.
  std::sort(plain.begin(), plain.end(), [](const Plain& a, const Plain& b) { return a.key < b.key; });
  if (std::none_of(plain.begin(), plain.end(), [](const Plain& f) { return f.key == "/index.html"; })) {
    return Fail(dir.string() + " has no index.html");
  }

  PackedAssets pack;
  std::string digest_input;
  for (const Plain& f : plain) {
    // Both key and content enter the digest, so a renamed file changes it just as an edited one
    // does.
    digest_input += f.key + '\n' + sha256(f.content);
    PackedFile packed;
    packed.key = f.key;
    packed.plain_size = f.content.size();
    // WOFF2 data is already Brotli-compressed inside, so a second pass would cost time and gain
    // next to nothing.
    packed.compressed = !has_extension(f.key, ".woff2");
    if (packed.compressed) {
      Result<std::string> data = brotli(f.content);
      if (!data) return Fail(Wrap(data.error(), f.key));
      packed.data = std::move(*data);
    } else {
      packed.data = f.content;
    }
    // Script files are hashed whole into one list shared by all pages, while inline scripts are
    // kept per page, so one page's inline script is not admitted on another.
    if (has_extension(f.key, ".js")) pack.script_hashes.push_back(csp_hash_source(f.content));
    if (has_extension(f.key, ".html")) {
      std::vector<std::string> hashes;
      for (const std::string& s : inline_scripts(f.content)) hashes.push_back(csp_hash_source(s));
      if (!hashes.empty()) pack.page_hashes.emplace_back(f.key, std::move(hashes));
    }
    pack.files.push_back(std::move(packed));
  }
  pack.input_digest = hex_encode(sha256(digest_input));
  return pack;
}

PackedTable::PackedTable(const PackedAssets& pack) {
  for (const PackedFile& f : pack.files) entries_.push_back({f.key, f.data, f.plain_size, f.compressed});
  for (const std::string& h : pack.script_hashes) script_hashes_.push_back(h);
  // The string views refer to text inside the pack. All page lists are completed before pages_
  // refers to them, and table_ is assembled last, once the vectors it draws on have stopped
  // growing.
  for (const auto& [page, hashes] : pack.page_hashes) {
    page_lists_.emplace_back(hashes.begin(), hashes.end());
  }
  for (size_t i = 0; i < pack.page_hashes.size(); ++i) {
    pages_.push_back({pack.page_hashes[i].first, page_lists_[i]});
  }
  table_ = AssetTable{entries_, script_hashes_, pages_};
}

}  // namespace ostrel::desktop::host
