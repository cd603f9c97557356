/*
 * Parses an address into a Url, edits its parts and writes it out again, so that addresses
 * differing only in the parts it levels end as the same text. Parse cuts off the fragment, then
 * the scheme, the query and the authority, and what remains is the path. A failure in a step
 * travels up as nullopt or false, and NormalizeURL then answers with the lower-cased input. Url
 * holds the host and path decoded, and String encodes them again. ShouldEscape sets the rules for
 * decoding, validating and encoding alike, so a change to it moves all three.
 */
#include "server/search/aggregator/normalize_url.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "server/search/search.h"

namespace ostrel::search::aggregator {
namespace {

// Which part of an address a text belongs to; each part allows a different
// set of characters unescaped.
enum class Part { kPath, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Requires a byte that IsHex accepts; another byte would give a meaningless number.
unsigned char Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool OneOf(unsigned char c, std::string_view set) {
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether `c` must be percent-encoded in `part`.
bool ShouldEscape(unsigned char c, Part part) {
  if (IsAlnum(c)) return false;
  // A space is not in this set, so a bare one makes Unescape refuse the host. Brackets and the
  // colon must be, for IPv6 literals and ports.
  if ((part == Part::kHost || part == Part::kZone) && OneOf(c, "!$&'()*+,;=:[]<>\"")) {
    return false;
  }
  if (OneOf(c, "-_.~")) return false;
  if (OneOf(c, "$&+,/:;=?@")) {
    switch (part) {
      case Part::kPath:
        return c == '?';
      case Part::kUserPassword:
        return c == '@' || c == '/' || c == '?' || c == ':';
      case Part::kQueryComponent:
        return true;
      case Part::kFragment:
        return false;
      // Only '/', '?' and '@' get this far for a host, as the test above let the others through;
      // they fall to the last return and are escaped.
      case Part::kHost:
      case Part::kZone:
        break;
    }
  }
  if (part == Part::kFragment && OneOf(c, "!()*")) return false;
  return true;
}

// Decodes percent escapes (and "+" as a space in query components). nullopt
// for a malformed escape, an escape of an ASCII byte in a host, or a host
// character that must not appear there.
std::optional<std::string> Unescape(std::string_view s, Part part) {
  // The first pass only checks and the second decodes. By then each '%' is known to have two hex
  // digits after it, so the second loop needs no bounds test.
  bool any = false;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      any = true;
      // For "a%4", i is 1 and i + 2 equals the size, 3: the escape is cut short and the text is
      // refused.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
      const std::string_view esc = s.substr(i, 3);
      // A first digit below 8 means an ASCII byte: "%41" is refused, while "%C3" (12) passes.
      if (part == Part::kHost && Unhex(s[i + 1]) < 8 && esc != "%25") return std::nullopt;
      if (part == Part::kZone) {
        const unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        // A zone may escape whatever a host could hold bare, and also '%' and the space: "%2D"
        // passes as '-', "%2F" fails.
        if (esc != "%25" && v != ' ' && ShouldEscape(v, Part::kHost)) return std::nullopt;
      }
      i += 3;
    } else if (c == '+') {
      any = any || part == Part::kQueryComponent;
      ++i;
    } else {
      // Bytes from 0x80 up are let through bare, so a UTF-8 host name parses; String writes them
      // as escapes later.
      if ((part == Part::kHost || part == Part::kZone) && c < 0x80 && ShouldEscape(c, part)) {
        return std::nullopt;
      }
      ++i;
    }
  }
  if (!any) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 3;
    } else if (s[i] == '+') {
      out.push_back(part == Part::kQueryComponent ? ' ' : '+');
      ++i;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

// Works byte by byte, so a UTF-8 "ü" becomes "%C3%BC". In a query component a space becomes '+'
// and a real '+' becomes "%2B", which keeps the two apart.
std::string Escape(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, part)) {
      out.push_back(ch);
    } else if (c == ' ' && part == Part::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// True when a raw path needs no re-encoding to be written as it came.
bool ValidEncoded(std::string_view s, Part part) {
  return std::all_of(s.begin(), s.end(), [part](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return OneOf(c, "!$&'()*+,;=:@[]%") || !ShouldEscape(c, part);
  });
}

// "" or ":" followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Judges the text before it is decoded, so spaces and non-ASCII bytes must come escaped. '%'
// passes here; Unescape then checks its digits.
bool ValidUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return IsAlnum(c) || kAllowed.find(ch) != std::string_view::npos;
  });
}

struct Url {
  std::string scheme;
  std::string opaque;
  bool has_user = false;
  std::string username;
  bool has_password = false;
  std::string password;
  std::string host;      // decoded, with its port
  std::string path;      // decoded
  std::string raw_path;  // the path as written, when it differs from the default encoding
  bool omit_host = false;
  bool force_query = false;
  std::string raw_query;

  std::string EscapedPath() const {
    // The raw text counts only while it still decodes to path. NormalizeURL cuts a final '/' from
    // path alone, so for "/a%2Fb/" the raw text gives "/a/b/" against "/a/b", and the path is
    // encoded afresh.
    if (!raw_path.empty() && ValidEncoded(raw_path, Part::kPath)) {
      std::optional<std::string> p = Unescape(raw_path, Part::kPath);
      if (p && *p == path) return raw_path;
    }
    // Escape would turn this into "%2A".
    if (path == "*") return "*";
    return Escape(path, Part::kPath);
  }

  // The address written out again (without a fragment).
  std::string String() const {
    std::string buf;
    if (!scheme.empty()) buf.append(scheme).append(":");
    if (!opaque.empty()) {
      buf.append(opaque);
    } else {
      if (!scheme.empty() || !host.empty() || has_user) {
        if (!(omit_host && host.empty() && !has_user)) {
          if (!host.empty() || !path.empty() || has_user) buf.append("//");
          if (has_user) {
            buf.append(Escape(username, Part::kUserPassword));
            if (has_password) buf.append(":").append(Escape(password, Part::kUserPassword));
            buf.append("@");
          }
          if (!host.empty()) buf.append(Escape(host, Part::kHost));
        }
      }
      const std::string p = EscapedPath();
      if (!p.empty() && p.front() != '/' && !host.empty()) buf.push_back('/');
      // Nothing stands before the path here, so a colon in its first segment would read as the end
      // of a scheme. "a%3Ab/" comes to this: its path is cut to "a:b" and written as "./a:b".
      if (buf.empty()) {
        const std::string_view segment = std::string_view(p).substr(0, p.find('/'));
        if (segment.find(':') != std::string_view::npos) buf.append("./");
      }
      buf.append(p);
    }
    if (force_query || !raw_query.empty()) buf.append("?").append(raw_query);
    return buf;
  }
};

std::optional<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(host.substr(close + 1))) return std::nullopt;
    // An IPv6 zone starts at "%25" and allows more escapes than the address before it, so the
    // three pieces are decoded apart: "[fe80::1%25en0]" becomes "[fe80::1%en0]".
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Part::kHost);
      auto h2 = Unescape(host.substr(zone, close - zone), Part::kZone);
      auto h3 = Unescape(host.substr(close), Part::kHost);
      if (!h1 || !h2 || !h3) return std::nullopt;
      return *h1 + *h2 + *h3;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return Unescape(host, Part::kHost);
}

bool ParseAuthority(std::string_view authority, Url& u) {
  const size_t at = authority.rfind('@');
  std::optional<std::string> host =
      ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return false;
  u.host = std::move(*host);
  if (at == std::string_view::npos) return true;
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return false;
  u.has_user = true;
  const size_t colon = userinfo.find(':');
  std::optional<std::string> user = Unescape(userinfo.substr(0, colon), Part::kUserPassword);
  if (!user) return false;
  u.username = std::move(*user);
  if (colon != std::string_view::npos) {
    std::optional<std::string> pass = Unescape(userinfo.substr(colon + 1), Part::kUserPassword);
    if (!pass) return false;
    u.has_password = true;
    u.password = std::move(*pass);
  }
  return true;
}

// Splits off a leading scheme. False for a text that starts with ":".
bool SplitScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  // Set first, so that each return without a scheme leaves the whole text in rest. Dots count as
  // scheme characters: "example.com:80/x" yields the scheme "example.com" and the rest "80/x".
  rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      scheme = LowerUnicode(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    return true;
  }
  return true;
}

std::optional<Url> Parse(std::string_view raw) {
  const size_t hash = raw.find('#');
  const std::string_view fragment =
      hash == std::string_view::npos ? std::string_view() : raw.substr(hash + 1);
  raw = raw.substr(0, hash);
  // The fragment is already cut off, so a control character there does not fail the parse.
  if (std::any_of(raw.begin(), raw.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return std::nullopt;
  }
  Url u;
  if (raw == "*") {
    u.path = "*";
  } else {
    std::string_view rest;
    if (!SplitScheme(raw, u.scheme, rest)) return std::nullopt;
    if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
      u.force_query = true;
      rest.remove_suffix(1);
    } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
      u.raw_query = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
    if (rest.empty() || rest.front() != '/') {
      // With a scheme but no slash after it, as in "mailto:", the rest is kept whole and
      // undecoded.
      if (!u.scheme.empty()) {
        u.opaque = std::string(rest);
        if (!Unescape(fragment, Part::kFragment)) return std::nullopt;
        return u;
      }
      const std::string_view segment = rest.substr(0, rest.find('/'));
      if (segment.find(':') != std::string_view::npos) return std::nullopt;
    }
    if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
      std::string_view authority = rest.substr(2);
      rest = {};
      if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
        rest = authority.substr(slash);
        authority = authority.substr(0, slash);
      }
      if (!ParseAuthority(authority, u)) return std::nullopt;
    } else if (!u.scheme.empty() && rest.starts_with("/")) {
      u.omit_host = true;
    }
    std::optional<std::string> path = Unescape(rest, Part::kPath);
    if (!path) return std::nullopt;
    u.path = std::move(*path);
    // Kept only when encoding the decoded path would lose something: "/a%2Fb" decodes to "/a/b",
    // which encodes to itself and not to the input.
    if (Escape(u.path, Part::kPath) != rest) u.raw_path = std::string(rest);
  }
  // The fragment is never stored, yet a malformed escape in it still fails the whole parse.
  if (!Unescape(fragment, Part::kFragment)) return std::nullopt;
  return u;
}

// Query parameters that only say where a visitor came from.
bool IsTrackingParam(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "utm_source", "utm_medium", "utm_campaign", "utm_term", "utm_content", "ref",
      "fbclid",     "gclid",      "mc_cid",       "mc_eid",   "source",      "affiliate"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// The query without tracking parameters, form-encoded with names in byte
// order. Parameters that do not decode are dropped.
std::string CleanQuery(std::string_view query) {
  // The map sorts the names, and each vector keeps the values of one name in their order of
  // arrival.
  std::map<std::string, std::vector<std::string>> params;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::optional<std::string> key = Unescape(pair.substr(0, eq), Part::kQueryComponent);
    if (!key) continue;
    // A name without '=' gets an empty value, so "e" and "e=" both come out as "e=".
    std::optional<std::string> value =
        Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                 Part::kQueryComponent);
    if (!value) continue;
    params[std::move(*key)].push_back(std::move(*value));
  }
  std::string out;
  for (const auto& [key, values] : params) {
    // Names are compared decoded but not yet lower-cased: "utm%5Fsource" is dropped and "Ref"
    // stays.
    if (IsTrackingParam(key)) continue;
    const std::string k = Escape(key, Part::kQueryComponent);
    for (const std::string& v : values) {
      if (!out.empty()) out.push_back('&');
      out.append(k).append("=").append(Escape(v, Part::kQueryComponent));
    }
  }
  return out;
}

// Go's Hostname and Port: the host without its port (and without the
// brackets of an IPv6 literal), and the port.
void SplitHostPort(std::string_view host_port, std::string& host, std::string& port) {
  std::string_view h = host_port;
  port.clear();
  const size_t colon = h.rfind(':');
  // For "[::1]" the last colon is followed by "1]", which is no port, so only the brackets go.
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    port = std::string(h.substr(colon + 1));
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host = std::string(h);
}

}  // namespace

std::string NormalizeURL(std::string_view raw) {
  std::optional<Url> parsed = Parse(raw);
  if (!parsed) return LowerUnicode(raw);
  Url& u = *parsed;
  const bool was_http = u.scheme == "http";
  if (was_http) u.scheme = "https";
  std::string host, port;
  SplitHostPort(u.host, host, port);
  // When another port is present the host stays as parsed, so "[::1]:8443" keeps its brackets.
  if ((port == "443" && u.scheme == "https") || (port == "80" && was_http) || port.empty()) {
    u.host = host;
  }
  u.raw_query = CleanQuery(u.raw_query);
  // Cuts one slash at most: "/a//" becomes "/a/", and a bare "/" becomes empty. An opaque address
  // has no path and keeps its final slash.
  if (!u.path.empty() && u.path.back() == '/') u.path.pop_back();
  // Comes last so that it also covers the hex digits Escape writes in upper case.
  return LowerUnicode(u.String());
}

}  // namespace ostrel::search::aggregator
