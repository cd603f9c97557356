// The generator as the build runs it: an unchanged UI leaves the generated
// source untouched (nothing recompiles), a changed file rewrites it with the
// new hashes.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/src/host/asset_pack.h"
#include "lib/runtime/context.h"
#include "lib/runtime/process.h"
#include "testing/temp_dir.h"

namespace ostrel::desktop::host {
namespace {

namespace fs = std::filesystem;

// Runs the generator as a separate process with a 60-second limit. The name after --function
// becomes the accessor that the first test looks for in the output. A generator that exits with an
// error still yields a value here, so callers check the exit status as well.
Result<RunOutput> generate(const fs::path& in, const fs::path& out) {
  ProcessOptions options;
  options.argv = {OSTREL_ASSET_GEN, "--input", in.string(), "--output", out.string(), "--function", "t"};
  auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(60));
  return RunProcess(ctx.first, options);
}

// Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string,
// which makes the searches for expected text fail.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AssetGenTest, RewritesTheTableOnlyWhenAnInputChanged) {
  ostrel::testing::TempDir dir;
  const fs::path ui = dir.Path("ui"), out = dir.Path("table.cpp");
  dir.WriteFile("ui/index.html", "<html><script>start()</script></html>");
  dir.WriteFile("ui/_app/a.js", "export {}");

  Result<RunOutput> first = generate(ui, out);
  ASSERT_TRUE(first.has_value() && first->status.success()) << (first ? first->err : first.error().message());
  const std::string text = read(out);
  EXPECT_NE(text.find("const AssetTable& t()"), std::string::npos);
  EXPECT_NE(text.find("\"/_app/a.js\""), std::string::npos);
  // The hash covers just the text between the script tags, so "start()" is the exact input.
  EXPECT_NE(text.find(csp_hash_source("start()")), std::string::npos);
  const auto written = fs::last_write_time(out);

  Result<RunOutput> again = generate(ui, out);
  ASSERT_TRUE(again.has_value() && again->status.success());
  // An equal modification time shows that the second run did not write the file at all, not merely
  // that it wrote the same text.
  EXPECT_EQ(fs::last_write_time(out), written);

  dir.WriteFile("ui/index.html", "<html><script>start(1)</script></html>");
  Result<RunOutput> changed = generate(ui, out);
  ASSERT_TRUE(changed.has_value() && changed->status.success());
  const std::string updated = read(out);
  // The old hash must be gone as well as the new one present: a leftover would keep admitting a
  // script the page no longer contains.
  EXPECT_EQ(updated.find(csp_hash_source("start()")), std::string::npos);
  EXPECT_NE(updated.find(csp_hash_source("start(1)")), std::string::npos);
}

TEST(AssetGenTest, AnInputWithoutIndexFailsTheBuildStep) {
  ostrel::testing::TempDir dir;
  dir.WriteFile("ui/a.js", "1");
  Result<RunOutput> run = generate(dir.Path("ui"), dir.Path("table.cpp"));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status.code, 1);
  EXPECT_NE(run->err.find("has no index.html"), std::string::npos);
  // No output may remain after a failed run, or a later build step could compile a table that has
  // no index page.
  EXPECT_FALSE(fs::exists(dir.Path("table.cpp")));
}

}  // namespace
}  // namespace ostrel::desktop::host
