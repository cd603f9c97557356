#pragma once

// Small text helpers that many components need: trimming white space as Go's
// strings.TrimSpace does (Unicode) or ASCII white space only, ASCII case
// folding, escaping and hashing. Pure functions, safe from any thread. Returned views point into
// the caller's text and live as long as it does.

#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// Go's strings.TrimSpace: `s` without leading and trailing Unicode white
// space (the White_Space property: space, \t, \n, \v, \f, \r, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Invalid
// UTF-8 is never white space.
std::string_view TrimSpace(std::string_view s);

// `s` without leading and trailing ASCII white space: space, \t, \n, \v, \f,
// \r.
std::string_view TrimAsciiSpace(std::string_view s);

// The words of `s`: its runs of bytes other than ASCII white space (as
// TrimAsciiSpace), in order; empty when `s` holds only white space. The views
// point into `s`.
std::vector<std::string_view> SplitAsciiSpace(std::string_view s);

// `s` with the ASCII letters A-Z in lower case; every other byte unchanged.
std::string AsciiLower(std::string_view s);

// `s` with every code point in lower case (the full Unicode simple mapping,
// as Go's strings.ToLower); an invalid UTF-8 byte becomes U+FFFD.
std::string LowerUnicode(std::string_view s);

// True when `a` and `b` are equal but for the case of ASCII letters.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// True when `a` and `b` hold the same bytes, in a time that depends only on
// their lengths: for comparing a secret, a token or a signature with what a
// request offers.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Go's html.EscapeString: "&", "'", "<", ">" and '"' as "&amp;", "&#39;",
// "&lt;", "&gt;" and "&#34;"; every other byte unchanged.
std::string EscapeHTMLString(std::string_view s);

// `s` as one segment of a URL path: every byte but the unreserved ones
// (A-Z, a-z, 0-9, "-", ".", "_", "~") as "%XX" (upper-case hex), so that a
// "/", ":", "?", "#" or "%" in it stays part of the segment.
std::string EscapePathSegment(std::string_view s);

// The SHA-256 digest of `data` in lower-case hexadecimal (64 characters):
// the content hash of stored files and the key of cached answers.
std::string Sha256Hex(std::string_view data);

// Whether `s` is an HTTP token (RFC 9110): one or more of the letters,
// digits and "!#$%&'*+-.^_`|~", as a method or a header name must be.
bool IsHttpToken(std::string_view s);

// Whether `id` is a UUID in its usual text form (8-4-4-4-12 hexadecimal
// digits, either case).
bool IsUUID(std::string_view id);

}  // namespace ostrel
