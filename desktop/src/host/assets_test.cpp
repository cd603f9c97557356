/*
 * Runs the asset lookup against a fixture table, and the packer against small directories written
 * by the tests themselves. The lookup tests go through serve(), which fixes the policy and
 * supplies a nonce, and compare answers with fixture files read straight from disk. The packer
 * test writes files, packs them and serves a page through a table laid over the result, so that
 * the output of one half is checked as the input of the other. Expected hashes come from
 * csp_hash_source over plain content, and the last test pins that function to a known value.
 */
#include "desktop/src/host/assets.h"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "desktop/src/host/asset_pack.h"
#include "testing/temp_dir.h"

namespace ostrel::desktop::host {

// Declared outside the anonymous namespace below, where it would get internal linkage and could
// not bind to a definition in another translation unit.
const AssetTable& fixture_asset_table();

namespace {

// Reads in binary mode, so that comparisons are byte for byte. A file that cannot be opened gives
// an empty string, so a mistyped path shows only through the caller's own check.
std::string fixture_file(const std::string& rel) {
  std::ifstream in(std::string(OSTREL_FIXTURE_UI_DIR) + "/" + rel, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A failed lookup is recorded with its path but does not end the test; the caller goes on with an
// empty response.
AssetResponse serve(std::string_view path, std::string_view nonce = "n0nce") {
  Result<AssetResponse> r = serve_asset(fixture_asset_table(), path, production_csp(), nonce);
  EXPECT_TRUE(r.has_value()) << path;
  return r.value_or(AssetResponse{});
}

TEST(AssetLookupTest, PathsFindTheirFileOrFallBackToIndex) {
  struct Case {
    std::string path, key, type;
  };
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      // Client-side routes, and a missing chunk whatever its extension.
      {"/settings", "/index.html", "text/html"},
      {"/chat/abc", "/index.html", "text/html"},
      {"/_app/immutable/chunks/missing.js", "/index.html", "text/html"},
      // ".html" appended.
      {"/about", "/about.html", "text/html"},
      {"/_app/env.js", "/_app/env.js", "text/javascript"},
      {"/_app/%65nv.js", "/_app/env.js", "text/javascript"},
      {"/_app/immutable/entry/start.js", "/_app/immutable/entry/start.js", "text/javascript"},
      {"/_app/immutable/assets/shell.css", "/_app/immutable/assets/shell.css", "text/css"},
      {"/_app/version.json", "/_app/version.json", "application/json"},
      {"/fonts/body/body-400.woff2", "/fonts/body/body-400.woff2", "font/woff2"},
  };
  // The escaped row needs decoding before the key search: %65 is "e", so "/_app/%65nv.js" becomes
  // "/_app/env.js".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const AssetResponse r = serve(c.path);
    EXPECT_EQ(r.key, c.key);
    EXPECT_EQ(r.content_type, c.type);
    // The policy follows the type of the entry served, not the path asked for: the missing chunk
    // ends in .js but is answered with index.html, so it must carry one.
    EXPECT_EQ(r.csp.has_value(), c.type == "text/html");
  }
}

TEST(AssetLookupTest, BodiesAreThePlainFiles) {
  EXPECT_EQ(serve("/_app/immutable/entry/start.js").body, fixture_file("_app/immutable/entry/start.js"));
  EXPECT_EQ(serve("/fonts/body/body-400.woff2").body, fixture_file("fonts/body/body-400.woff2"));
  EXPECT_EQ(serve("/_app/version.json").body, fixture_file("_app/version.json"));
}

TEST(AssetLookupTest, HtmlGetsThePolicyWithHashesAndAFreshNonce) {
  const std::string index = fixture_file("index.html");
  const std::vector<std::string> scripts = inline_scripts(index);
  // The checks below use scripts[0] as the page's whole set of inline scripts, so a second one in
  // the fixture must stop the test here.
  ASSERT_EQ(scripts.size(), 1u);

  // No file matches "/settings", so the hashes expected here are those of the fallback page.
  const AssetResponse r = serve("/settings", "abc123");
  ASSERT_TRUE(r.csp.has_value());
  const std::string& csp = *r.csp;
  const std::string start_hash = csp_hash_source(fixture_file("_app/immutable/entry/start.js"));
  const std::string inline_hash = csp_hash_source(scripts[0]);
  // The space after 'self' demands that another source follows in the same directive.
  EXPECT_NE(csp.find("script-src 'self' "), std::string::npos);
  EXPECT_NE(csp.find(start_hash), std::string::npos);
  EXPECT_NE(csp.find(inline_hash), std::string::npos);
  // style-src stays as declared: a nonce there would switch off
  // 'unsafe-inline' for every style attribute of the UI.
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline'; "), std::string::npos);
  EXPECT_EQ(csp.find("nonce"), std::string::npos);
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
  // The body carries the same nonce in place of the placeholder.
  EXPECT_EQ(r.body.find(kStyleNoncePlaceholder), std::string::npos);
  // The placeholder would also be absent from a page that never had one; finding the given value
  // shows that it was replaced.
  EXPECT_NE(r.body.find("nonce=\"abc123\""), std::string::npos);
  // Another page gets the global hashes but not index.html's inline one.
  const AssetResponse about = serve("/about");
  EXPECT_NE(about.csp->find(start_hash), std::string::npos);
  EXPECT_EQ(about.csp->find(inline_hash), std::string::npos);
}

TEST(AssetLookupTest, NoncesAreFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string n = new_nonce();
    // 128 bits at four bits for each hex digit make 32 characters.
    EXPECT_EQ(n.size(), 32u);
    seen.insert(n);
  }
  // The set drops duplicates, so 20 entries mean that no draw repeated.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(AssetLookupTest, PercentDecoding) {
  struct Case {
    std::string in, out;
  };
  // The byte FF cannot occur in UTF-8 and turns into EF BF BD, while C3 and A9 are valid only as a
  // pair, so validity has to be judged after the whole path is decoded.
  const Case cases[] = {
      {"/a%20b", "/a b"}, {"/%41%42", "/AB"}, {"/100%", "/100%"}, {"/%4", "/%4"},
      {"/%zz", "/%zz"},   {"/%ff", "/\xEF\xBF\xBD"},  {"/caf%C3%A9", "/caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode(c.in), c.out);
  }
}

TEST(AssetLookupTest, TableWithoutIndexOrWithCorruptDataFails) {
  // The key is found, but the data is no Brotli stream, so the failure comes from decompression.
  const EmbeddedAsset corrupt[] = {{"/index.html", "not brotli", 10, true}};
  EXPECT_FALSE(serve_asset(AssetTable{corrupt, {}, {}}, "/", production_csp(), "n").has_value());
  const EmbeddedAsset no_index[] = {{"/a.js", "x", 1, false}};
  EXPECT_FALSE(serve_asset(AssetTable{no_index, {}, {}}, "/missing", production_csp(), "n").has_value());
  // The same table still answers a direct hit, because index.html is needed only as the fallback.
  EXPECT_TRUE(serve_asset(AssetTable{no_index, {}, {}}, "/a.js", production_csp(), "n").has_value());
}

// Creates the parent directories first, since opening a stream does not. An existing file is
// truncated, and the temporary stream closes at the end of the statement, so the content is
// written before the directory is packed.
void write(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

TEST(AssetPackTest, PacksCompressesAndHashesAsTheTableNeeds) {
  testing::TempDir dir;
  const std::filesystem::path root = dir.path();
  const std::string index = "<html><script>boot()</script><script src=\"/a.js\"></script>"
                            "<SCRIPT type=module>go()</SCRIPT></html>";
  write(root / "index.html", index);
  write(root / "a.js", "export const a = 1;");
  write(root / "fonts" / "f.woff2", "font-bytes");
  Result<PackedAssets> pack = pack_directory(root);
  ASSERT_TRUE(pack.has_value()) << pack.error().message();
  ASSERT_EQ(pack->files.size(), 3u);
  // The files must come out in key order, because the lookup is a binary search.
  EXPECT_EQ(pack->files[0].key, "/a.js");
  EXPECT_EQ(pack->files[1].key, "/fonts/f.woff2");
  EXPECT_FALSE(pack->files[1].compressed);
  EXPECT_EQ(pack->files[1].data, "font-bytes");
  EXPECT_TRUE(pack->files[2].compressed);
  EXPECT_EQ(pack->script_hashes, std::vector<std::string>{csp_hash_source("export const a = 1;")});
  ASSERT_EQ(pack->page_hashes.size(), 1u);
  // Hashes keep the order of the scripts in the page. The script with a src adds none here, and
  // the upper-case tag with an attribute counts like a plain one.
  EXPECT_EQ(pack->page_hashes[0].second,
            (std::vector<std::string>{csp_hash_source("boot()"), csp_hash_source("go()")}));

  // Served through a table over the pack: the same lookup as the built one.
  PackedTable table(*pack);
  Result<AssetResponse> r = serve_asset(table.table(), "/x", production_csp(), "n");
  ASSERT_TRUE(r.has_value());
  // This page has no nonce placeholder, so it must come back unchanged.
  EXPECT_EQ(r->body, index);
  EXPECT_NE(r->csp->find(csp_hash_source("boot()")), std::string::npos);

  // Changing the inline script changes its hash and the input digest.
  const std::string digest = pack->input_digest;
  // Only the page is rewritten, so the new digest can come from nothing but its content.
  write(root / "index.html", "<html><script>boot(1)</script></html>");
  Result<PackedAssets> changed = pack_directory(root);
  ASSERT_TRUE(changed.has_value());
  EXPECT_NE(changed->input_digest, digest);
  EXPECT_EQ(changed->page_hashes[0].second, std::vector<std::string>{csp_hash_source("boot(1)")});
}

TEST(AssetPackTest, ADirectoryWithoutIndexIsRefused) {
  testing::TempDir dir;
  write(dir.path() / "a.js", "1");
  EXPECT_FALSE(pack_directory(dir.path()).has_value());
  EXPECT_FALSE(pack_directory(dir.path() / "missing").has_value());
}

TEST(AssetPackTest, CspHashIsBase64OfTheSha256) {
  // SHA-256 of the empty string.
  EXPECT_EQ(csp_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

}  // namespace
}  // namespace ostrel::desktop::host
