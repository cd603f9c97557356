// A test plugin driven by its arguments. It speaks the plugin protocol on its
// standard input and output and offers tools that each show one behaviour
// the host must handle: an echo, a call that is never answered, an "isError"
// result, mixed content, a crash, output that is not a frame, notifications,
// reports of its environment, working directory, configuration and process
// id, a plugin that stops reading its input, an answer nested 200,000 levels
// deep and output that never ends its header line.
//
//   --no-tools          the initialize answer lists no tools
//   --slash-tool        the initialize answer lists only the tool "a/b"
//   --reload            the answer says the plugin reloads its configuration
//   --ignore-shutdown   "shutdown" is ignored; the plugin runs on
//   --init-delay-ms=N   wait N ms before answering "initialize"
//   --exit=N            exit with status N before reading anything
//   --inline-skill      the answer carries one inline skill, "guide"
//   --config-file=PATH  write the configuration "initialize" brought to PATH
//   --calls-file=PATH   also offer the critical tool "record", which appends
//                       the arguments of each of its calls to PATH as a line,
//                       and "busy", which appends "busy <pid>" there and
//                       then neither answers nor reads again

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/plugin/transport/frame.h"

extern char** environ;

namespace {

using nlohmann::json;
using ostrel::plugin::transport::FrameReader;
using ostrel::plugin::transport::FrameWriter;

struct Options {
  bool no_tools = false;
  bool slash_tool = false;
  bool reload = false;
  bool ignore_shutdown = false;
  int init_delay_ms = 0;
  int exit_code = -1;
  bool inline_skill = false;
  std::string config_file;
  std::string calls_file;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--no-tools") o.no_tools = true;
    else if (a == "--slash-tool") o.slash_tool = true;
    else if (a == "--reload") o.reload = true;
    else if (a == "--ignore-shutdown") o.ignore_shutdown = true;
    else if (a == "--inline-skill") o.inline_skill = true;
    else if (a.starts_with("--init-delay-ms=")) o.init_delay_ms = std::atoi(argv[i] + 16);
    else if (a.starts_with("--exit=")) o.exit_code = std::atoi(argv[i] + 7);
    else if (a.starts_with("--config-file=")) o.config_file = std::string(a.substr(14));
    else if (a.starts_with("--calls-file=")) o.calls_file = std::string(a.substr(13));
  }
  return o;
}

json Tools(const Options& o) {
  if (o.no_tools) return json::array();
  if (o.slash_tool) return json::array({{{"name", "a/b"}, {"description", "bad name"}}});
  auto tool = [](const char* name, const char* risk) {
    json t = {{"name", name}, {"description", std::string("the ") + name + " tool"},
              {"parameters", {{"type", "object"}}}};
    if (risk != nullptr) t["risk_level"] = risk;
    return t;
  };
  json tools = json::array({tool("echo", "low"), tool("slow", "medium"), tool("fail", "high"),
                            tool("mixed", "HIGH"), tool("crash", nullptr), tool("junk", "critical"),
                            tool("notify", "low"), tool("env", "low"), tool("cwd", "low"),
                            tool("config", "low"), tool("pid", "low"), tool("deaf", "low"),
                            tool("deep", "low"), tool("endless", "low")});
  if (!o.calls_file.empty()) {
    tools.push_back(tool("record", "critical"));
    tools.push_back(tool("busy", "low"));
  }
  return tools;
}

json Text(const std::string& text, bool is_error = false) {
  return {{"content", json::array({{{"type", "text"}, {"text", text}}})}, {"isError", is_error}};
}

}  // namespace

int main(int argc, char** argv) {
  const Options opts = Parse(argc, argv);
  if (opts.exit_code >= 0) return opts.exit_code;
  FrameReader reader(0, 0);
  FrameWriter writer(1);
  auto send = [&](const json& msg) { (void)writer.Write(msg.dump()); };
  auto notify = [&](const std::string& method, const json& params) {
    send({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
  };
  json init_config = nullptr;
  json changed = json::array();
  for (;;) {
    auto frame = reader.Read();
    if (!frame) return 0;  // the host closed our input
    const json msg = json::parse(*frame, nullptr, false);
    if (!msg.is_object()) continue;
    const std::string method = msg.value("method", "");
    const json params = msg.value("params", json());
    auto reply = [&](const json& result) { send({{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}}); };
    if (method == "initialize") {
      if (opts.init_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(opts.init_delay_ms));
      init_config = params.value("config", json());
      if (!opts.config_file.empty()) std::ofstream(opts.config_file) << init_config.dump();
      json result = {{"protocolVersion", "1.0"},
                     {"capabilities", {{"tools", Tools(opts)}, {"supportsConfigReload", opts.reload}}}};
      if (opts.inline_skill) {
        result["skillsContent"] = json::array(
            {{{"name", "guide"}, {"content", "---\ndescription: How to\nalways_active: true\n---\n\nDo it well.\n"}}});
      }
      reply(result);
    } else if (method == "shutdown") {
      if (!opts.ignore_shutdown) return 0;
    } else if (method == "config/changed") {
      changed.push_back(params.value("config", json()));
    } else if (method == "tools/call") {
      const std::string tool = params.value("name", "");
      const json args = params.value("arguments", json());
      if (tool == "echo") {
        reply(Text(args.is_object() ? args.value("text", "") : ""));
      } else if (tool == "slow") {
        // never answered
      } else if (tool == "fail") {
        reply(Text("it broke", true));
      } else if (tool == "mixed") {
        reply({{"content", json::array({{{"type", "text"}, {"text", "one"}},
                                        {{"type", "image"}, {"data", "xx"}},
                                        {{"type", "text"}, {"text", "two"}}})}});
      } else if (tool == "crash") {
        return 1;
      } else if (tool == "junk") {
        const std::string junk = "this is not a frame\r\n";
        (void)!::write(1, junk.data(), junk.size());
      } else if (tool == "notify") {
        notify("log.info", {{"message", "hello from the plugin"}});
        notify("log.trace", {{"message", "fine detail"}});
        notify("event.progress", {{"requestToken", "t1"}, {"stage", "fetch"}, {"percent", 50}, {"message", "half"}});
        notify("event.progress", {{"requestToken", "t2"}, {"stage", "fetch"}, {"percent", 12.5}});
        reply(Text("notified"));
      } else if (tool == "env") {
        std::string out;
        for (char** e = environ; *e != nullptr; ++e) out += std::string(*e) + "\n";
        reply(Text(out));
      } else if (tool == "cwd") {
        char buf[4096];
        const char* cwd = ::getcwd(buf, sizeof buf);
        reply(Text(std::string(cwd != nullptr ? cwd : "?") + "\n" + std::to_string(argc)));
      } else if (tool == "deaf") {
        // Answers, then never reads its input again.
        reply(Text("deaf"));
        for (;;) ::pause();
      } else if (tool == "deep") {
        // Written by hand: dumping such a value would recurse once per level.
        constexpr size_t kLevels = 200000;
        const std::string payload = R"({"jsonrpc":"2.0","id":)" + msg["id"].dump() + R"(,"result":)" +
                                    std::string(kLevels, '[') + std::string(kLevels, ']') + "}";
        const std::string frame = "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload;
        (void)!::write(1, frame.data(), frame.size());
      } else if (tool == "endless") {
        // A header line that never ends, until the host stops reading.
        const std::string chunk(65536, 'x');
        (void)!::write(1, "Content-Length: ", 16);
        while (::write(1, chunk.data(), chunk.size()) > 0) {
        }
        return 0;
      } else if (tool == "busy" && !opts.calls_file.empty()) {
        // A call that keeps the plugin at work: it neither answers nor reads
        // its input again, so the host's end of the pipe going away goes
        // unnoticed.
        std::ofstream(opts.calls_file, std::ios::app) << "busy " << ::getpid() << "\n";
        for (;;) ::pause();
      } else if (tool == "pid") {
        reply(Text(std::to_string(::getpid())));
      } else if (tool == "record" && !opts.calls_file.empty()) {
        std::ofstream(opts.calls_file, std::ios::app) << args.dump() << "\n";
        reply(Text("recorded"));
      } else if (tool == "config") {
        reply(Text(json{{"init", init_config}, {"changed", changed}}.dump()));
      } else {
        send({{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"error", {{"code", -32601}, {"message", "unknown tool " + tool}}}});
      }
    }
  }
}
