// A plugin's manifest and the configuration values checked against the
// form it declares. The input up to its first zero byte is the plugin.json
// of a scratch plugin directory, read as the server discovers plugins; the
// rest is a JSON object of configuration values.
//
// A manifest loads or fails with a text, and is checked without a throw; a
// declared form written back reads as the same form; the checks of the
// values agree with each other (a value the checks refuse is named by its
// property's key).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "server/plugin/config_schema.h"
#include "server/plugin/manifest.h"
#include "testing/fuzz/fuzz_support.h"

namespace plugin = ostrel::plugin;
namespace fs = std::filesystem;
using ostrel::fuzz::Check;

namespace {

// The scratch plugin directory, removed when the fuzzer exits.
const fs::path& PluginDir() {
  static const fs::path* dir = [] {
    char base[] = "/tmp/ostrel-fuzz-manifest-XXXXXX";
    Check(::mkdtemp(base) != nullptr);
    static std::string to_remove = base;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(to_remove, ec);
    });
    return new fs::path(fs::path(base) / "plugin");
  }();
  return *dir;
}

void CheckForm(const plugin::ConfigSchema& schema, const std::string& values_text) {
  // Written back and read again, the form is the same.
  const nlohmann::json encoded = plugin::EncodeConfigSchema(schema);
  ostrel::Result<plugin::ConfigSchema> again = plugin::DecodeConfigSchema(encoded);
  Check(again.has_value());
  Check(plugin::EncodeConfigSchema(*again) == encoded);

  std::set<std::string> keys;
  for (const plugin::PropertyDef& p : schema.properties) keys.insert(p.key);
  for (const plugin::ConfigValidationError& e : plugin::ValidateConfigSchema(schema)) {
    Check(!e.message.empty());
    Check(e.key.empty() || keys.contains(e.key));
  }

  const nlohmann::json values_json = nlohmann::json::parse(values_text, nullptr, /*allow_exceptions=*/false);
  if (!values_json.is_object()) return;
  plugin::ConfigValues values;
  for (const auto& [key, value] : values_json.items()) values[key] = value;
  for (const plugin::ConfigValidationError& e : plugin::ValidateConfigValues(schema, values)) {
    Check(!e.message.empty());
    Check(keys.contains(e.key));
  }
  for (const plugin::PropertyDef& p : schema.properties) {
    if (p.show_when) (void)plugin::EvaluateShowWhen(*p.show_when, values);
    if (auto it = values.find(p.key); it != values.end()) {
      (void)plugin::CheckValueType(p.type, it->second);
      (void)plugin::FormatValue(it->second);
    }
  }
  ostrel::Status required = plugin::CheckConfigRequired(schema, values);
  if (!required) Check(ostrel::Is(required.error(), plugin::kErrConfigRequired));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::QuietLogs();
  auto [manifest_text, values_text] = ostrel::fuzz::SplitAtNul(data, size);
  const fs::path& dir = PluginDir();
  fs::create_directories(dir);
  {
    std::ofstream out(dir / plugin::kManifestFile, std::ios::binary | std::ios::trunc);
    out << manifest_text;
  }

  ostrel::Result<plugin::Manifest> manifest = plugin::LoadManifest(dir.string());
  if (!manifest) {
    Check(!manifest.error().message().empty());
    return 0;
  }
  Check(manifest->dir == plugin::CleanPath(fs::absolute(dir).string()));
  ostrel::Status valid = manifest->Validate(plugin::DefaultInterpreters());
  if (!valid) Check(!valid.error().message().empty());
  (void)manifest->MainAbsPath();
  if (manifest->config) CheckForm(*manifest->config, values_text);
  return 0;
}
