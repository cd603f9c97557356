#pragma once

// Where the test plugins are, and a writer of plugin directories that run
// the helper plugin with chosen arguments. For tests only.

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/plugin/manifest.h"

namespace ostrel::test_plugins {

// The built helper plugin.
inline std::string HelperPath() { return OSTREL_TEST_PLUGIN_HELPER; }
// A file of testing/plugins.
inline std::string Path(const std::string& name) { return std::string(OSTREL_TEST_PLUGINS_DIR) + "/" + name; }

// Writes `root`/`name` as a plugin whose entry, run by "sh", runs the helper
// with `args`. The manifest declares the tool "echo"; `extra` is merged over
// it (a JSON merge patch). Returns the loaded manifest.
inline plugin::Manifest WriteHelperPlugin(const std::filesystem::path& root, const std::string& name,
                                          const std::vector<std::string>& args,
                                          nlohmann::json extra = nlohmann::json::object()) {
  const std::filesystem::path dir = root / name;
  std::filesystem::create_directories(dir);
  nlohmann::json manifest = {{"name", name},
                             {"version", "1.0.0"},
                             {"description", "test plugin"},
                             {"interpreter", "sh"},
                             {"main", "run.sh"},
                             {"capabilities", {{"tools", nlohmann::json::array({{{"name", "echo"}}})}}}};
  manifest.merge_patch(extra);
  std::ofstream(dir / "plugin.json") << manifest.dump(2);
  std::string script = "exec '" + HelperPath() + "'";
  for (const std::string& a : args) script += " '" + a + "'";
  std::ofstream(dir / "run.sh") << script << "\n";
  auto loaded = plugin::LoadManifest(dir.string());
  if (!loaded) throw std::runtime_error("test plugin manifest: " + loaded.error().message());
  return *loaded;
}

}  // namespace ostrel::test_plugins
