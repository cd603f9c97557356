/*
 * Turns the relay agent's command line into a Config and produces the matching usage text. One
 * flag table drives both: Usage prints it, and ParseFlags looks names up in it to learn whether a
 * flag takes a value. Arguments are read left to right, a repeated flag overwrites the earlier
 * value, and the first error ends parsing. The port is checked only after all flags are read,
 * because it depends on --stdin.
 */
#include "relay/agent/config/config.h"

#include <charconv>
#include <functional>
#include <optional>
#include <string_view>

namespace ostrel::relay::config {
namespace {

struct FlagSpec {
  std::string_view name;
  std::string_view kind;  // "string", "int", "" for a boolean
  std::string_view help;
  std::string_view default_text;  // shown in the usage text when not empty
};

// A new row also needs handling in ParseFlags: a boolean other than "stdin" sets sidecar_events
// there, and a valued flag without its own branch is accepted but stored nowhere. The default
// texts are only printed; the effective defaults come from Config, so the two must agree.
constexpr FlagSpec kFlags[] = {
    {"base-domain", "string", "Base domain for subdomain-routed reconnection", ""},
    {"log-level", "string", "Log level (debug, info, warn, error)", "info"},
    {"port", "int", "Local service port (required unless --stdin)", ""},
    {"relay-url", "string", "Relay server WebSocket URL", "ws://localhost:8080/tunnel"},
    {"sidecar-events", "", "Emit JSONL sidecar events on stderr", ""},
    {"stdin", "", "Read init config from stdin (sidecar mode)", ""},
    {"subdomain", "string", "Subdomain hint (optional, for reconnection)", ""},
};

Error UsageError(std::string message) {
  return Error::FromSentinel(kErrUsage, std::move(message));
}

// Only these exact spellings count; "yes", "tRUE" or an empty value give nullopt.
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// A decimal, or with 0x, 0o or 0b (or a leading 0 for octal), optionally signed.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The size test requires a digit after the prefix. "0x1F" gives 31 and "017" gives 15, while
  // "0x" alone falls through to octal and fails on the "x". A single "0" stays decimal.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole text must be used up, so "80a" is refused. A second sign fails too, because
  // from_chars takes none for an unsigned type.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) {
    // The negative range reaches one further than the positive one. Subtracting in unsigned
    // arithmetic avoids signed overflow for the smallest value.
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

std::string Usage() {
  std::string out = "Usage of ostrel-relay:\n";
  for (const FlagSpec& f : kFlags) {
    out += "  --" + std::string(f.name);
    if (!f.kind.empty()) out += " " + std::string(f.kind);
    out += "\n    \t" + std::string(f.help);
    if (!f.default_text.empty()) out += " (default \"" + std::string(f.default_text) + "\")";
    out += "\n";
  }
  return out;
}

Result<Config> ParseFlags(const std::vector<std::string>& args) {
  Config c;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" also counts as a non-flag. Whatever follows the end of the flags is ignored
    // without an error.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ends the flags
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--"
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Fail(UsageError("bad flag syntax: " + std::string(arg)));
    }
    std::string_view name = body;
    std::optional<std::string_view> value;
    // Only the first "=" splits, so a value may contain more of them. "--subdomain=" yields an
    // empty value, which differs from no value and does not consume the next argument.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "h" || name == "help") return Fail(kErrHelp);
    const FlagSpec* spec = nullptr;
    for (const FlagSpec& f : kFlags) {
      if (f.name == name) spec = &f;
    }
    if (spec == nullptr) {
      return Fail(UsageError("flag provided but not defined: -" + std::string(name)));
    }
    if (spec->kind.empty()) {  // boolean
      // A boolean never takes the next argument: in "--stdin false" the flag is on and "false"
      // ends the flags. Switching it off needs "--stdin=false".
      bool on = true;
      if (value) {
        std::optional<bool> b = ParseBool(*value);
        if (!b) {
          return Fail(UsageError("invalid boolean value \"" + std::string(*value) + "\" for -" +
                                 std::string(name) + ": parse error"));
        }
        on = *b;
      }
      (name == "stdin" ? c.stdin : c.sidecar_events) = on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return Fail(UsageError("flag needs an argument: -" + std::string(name)));
      }
      // The next argument is taken as it is, even with a leading dash, so "--port -5" reads -5 and
      // fails the range check below.
      value = args[++i];
    }
    if (name == "port") {
      std::optional<int64_t> p = ParseInt(*value);
      if (!p) {
        return Fail(UsageError("invalid value \"" + std::string(*value) +
                               "\" for flag -port: parse error"));
      }
      c.port = *p;
    } else if (name == "relay-url") {
      c.relay_url = *value;
    } else if (name == "subdomain") {
      c.subdomain = *value;
    } else if (name == "log-level") {
      c.log_level = *value;
    } else if (name == "base-domain") {
      c.base_domain = *value;
    }
  }
  if (!c.stdin) {
    // Zero counts as not given, so an explicit "--port 0" gets this message too.
    if (c.port == 0) return Fail("--port is required");
    if (c.port < 1 || c.port > 65535) return Fail("--port must be between 1 and 65535");
  }
  return c;
}

}  // namespace ostrel::relay::config
