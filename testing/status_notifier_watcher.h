#pragma once

// FakeStatusNotifierWatcher stands in for a desktop panel on a private
// session bus: it owns org.kde.StatusNotifierWatcher, records the tray items
// that register with it, and reads and clicks an item's menu through
// com.canonical.dbusmenu, as a panel would.
//
// Thread contract: the watcher serves the bus on a thread of its own, so the
// calling thread may be the one whose main loop serves the item. The reads
// and clicks block until the item answers: call them from a thread other
// than the item's, or while that thread iterates its loop.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::testing {

class FakeStatusNotifierWatcher {
 public:
  struct Item {
    std::string bus_name;
    std::string path;
  };
  struct MenuEntry {
    int id = 0;
    std::string label;  // empty for a separator
    bool enabled = true;
    bool separator = false;
  };

  // Owns the watcher's name on the session bus; fails the test when it
  // cannot.
  FakeStatusNotifierWatcher();
  FakeStatusNotifierWatcher(const FakeStatusNotifierWatcher&) = delete;
  FakeStatusNotifierWatcher& operator=(const FakeStatusNotifierWatcher&) = delete;
  ~FakeStatusNotifierWatcher();

  // Whether the name is owned (the constructor waits for it).
  bool ready() const;
  // The items registered so far.
  std::vector<Item> items() const;
  [[nodiscard]] ::testing::AssertionResult wait_for_item(std::chrono::milliseconds limit) const;

  // The item's top-level menu entries, in order; nullopt when it cannot be
  // read.
  std::optional<std::vector<MenuEntry>> read_menu(const Item& item) const;
  // A string property of the item (e.g. "Title", "Id"); nullopt on failure.
  std::optional<std::string> item_property(const Item& item, const std::string& name) const;
  // Sends a click on the menu entry `id`.
  [[nodiscard]] bool click(const Item& item, int id) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::testing
