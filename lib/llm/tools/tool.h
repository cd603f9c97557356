#pragma once

// What a model knows about a tool and what comes back from running one: the
// definition sent to the provider (ToolDef), the call the model makes
// (ToolCall) and the result handed back (ToolResult); plus the checks and
// helpers every tool runner shares: name validation, argument parsing, running
// a plain executor function, and call-id numbering. Plain values and pure
// functions: safe from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::llm::tools {

// A tool as the model is told about it. JSON form: {"name", "description",
// "parameters"}, "parameters" left out when empty.
struct ToolDef {
  std::string name;         // as the model calls it
  std::string description;  // what the tool does, for the model
  std::string parameters;   // raw JSON Schema of the argument object; empty = none
};

// One call the model made.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // raw JSON of the argument object, as produced
};

// What running a tool gives back.
struct ToolResult {
  std::string output;         // the text for the model
  nlohmann::json details;     // structured details for the UI and transcript; null = none
  bool error = false;         // `output` is an error message
  std::string image;          // raw bytes of an image the tool produced; empty = none
  std::string mime_type;      // media type of `image`
};

// A tool body: runs with the call's context and its decoded argument object
// (always a JSON object) and returns the output text or an error.
using ExecutorFunc =
    std::function<Result<std::string>(const Context& ctx, const nlohmann::json& args)>;

// Checks a definition's name: after trimming surrounding white space it must be
// non-empty and consist of Unicode letters, Unicode decimal digits and "_".
// Errors: "tool name is empty"; "tool name %q contains invalid character (use
// letters, digits, underscore)" with the trimmed name.
[[nodiscard]] Status ValidateToolDef(const ToolDef& def);

// Decodes a call's raw argument JSON. Surrounding white space is ignored; an
// empty text, "null" and "[]" give an empty object; anything else must be a
// JSON object, else the decoding error is returned.
[[nodiscard]] Result<nlohmann::json> ParseArguments(std::string_view raw);

// Runs `executor` with the parsed arguments and turns every outcome into a
// result for the model; never fails. Unparsable arguments give "invalid
// arguments: <cause>" as an error result without calling the executor; an
// executor error (or exception) gives its text as an error result.
ToolResult ExecuteRaw(const Context& ctx, const ExecutorFunc& executor, std::string_view raw_args);

// "call_" followed by `n` in decimal.
std::string GenerateToolCallID(int64_t n);

// The number N of an id of the form "call_N" (N one or more ASCII digits that
// fit in 63 bits); nullopt for any other id.
std::optional<int64_t> ParseToolCallID(std::string_view id);

// Sets the call's id to GenerateToolCallID(index), whatever it was.
void NormalizeToolCall(ToolCall& call, int64_t index);

// Renumbers the calls of one model response in place as "call_<first>",
// "call_<first+1>", ... in order. Pass the next free number of the
// conversation (llm::NextToolCallIndex) so ids never repeat across replies;
// providers reject a request in which two tool calls share an id.
void NormalizeToolCalls(std::vector<ToolCall>& calls, int64_t first);

// JSON (de)serialisation, found by nlohmann::json through ADL. Throws
// nlohmann::json exceptions (the caller's adapter catches them) when
// `parameters` is not valid JSON, or on decoding a value of the wrong shape.
template <typename BasicJson>
void to_json(BasicJson& j, const ToolDef& def) {
  j = BasicJson::object();
  j["name"] = def.name;
  j["description"] = def.description;
  if (!def.parameters.empty()) j["parameters"] = BasicJson::parse(def.parameters);
}

template <typename BasicJson>
void from_json(const BasicJson& j, ToolDef& def) {
  def = ToolDef{};
  if (auto it = j.find("name"); it != j.end() && !it->is_null()) def.name = it->template get<std::string>();
  if (auto it = j.find("description"); it != j.end() && !it->is_null()) {
    def.description = it->template get<std::string>();
  }
  if (auto it = j.find("parameters"); it != j.end() && !it->is_null()) def.parameters = it->dump();
}

}  // namespace ostrel::llm::tools
