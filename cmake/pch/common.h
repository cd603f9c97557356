// The headers nearly every translation unit of this tree includes: the
// standard library's and the JSON library's. A clang build compiles them once
// into a precompiled header that every C++ source loads first (cmake/Pch.cmake).
// Only headers from outside the repository belong here, and none whose
// meaning depends on a macro a target defines, so that loading them first
// changes nothing a source sees.
#include <algorithm>
#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <filesystem>
#include <format>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
