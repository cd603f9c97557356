#pragma once

// Lanes of the lane queue. A queue key begins with a lane name and a colon
// ("main:" plus the session key for chat); the lane decides the admission
// rules of the task. Keys with none of the four prefixes (the scheduler's
// "scheduler:<task>:<execution>", the empty key) belong to no lane. Pure;
// safe from any thread.

#include <string_view>

namespace ostrel::gateway::lane {

// A lane by number: 1 main, 2 cron, 3 subagent, 4 nested; any other value
// names no lane.
enum class Name : int {
  kNone = 0,
  kMain = 1,
  kCron = 2,
  kSubagent = 3,
  kNested = 4,
};

// "main", "cron", "subagent", "nested"; "" for any other value.
std::string_view String(Name name);

// A queue key split into its lane and the rest after the lane's "name:"
// prefix. The prefixes are tested in the order main, cron, subagent, nested.
struct SplitKey {
  Name lane = Name::kNone;
  std::string_view rest;  // the whole key when it has no lane prefix
};

// Views point into `queue_key`. "main:" alone is main with an empty rest;
// "main" (no colon) is no lane.
SplitKey Split(std::string_view queue_key);

// Split(queue_key).lane.
inline Name Of(std::string_view queue_key) { return Split(queue_key).lane; }

}  // namespace ostrel::gateway::lane
