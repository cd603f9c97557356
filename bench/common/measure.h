#pragma once

// The small pieces the load drivers share: reading a "--name=value" flag and
// summing up measured times.

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::bench {

// The value of `--<name>=<value>` in `arg`, into `out`; false when `arg` is
// another flag.
inline bool Flag(std::string_view arg, std::string_view name, std::string& out) {
  const std::string prefix = "--" + std::string(name) + "=";
  if (!arg.starts_with(prefix)) return false;
  out = std::string(arg.substr(prefix.size()));
  return true;
}

// The p-quantile (0..1) of `v`, nearest rank below; 0 for no values.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A duration in milliseconds.
inline double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace ostrel::bench
