#pragma once

// Formatter turns the merged results of one search into the text a
// destination shows: a terminal, a Markdown file, an HTML e-mail, a Discord,
// Telegram or WhatsApp message, or the web UI. Lengths count code points (an
// invalid UTF-8 byte counts as one).
//
// Addresses come from web pages and engines: Markdown links go through
// SafeLink, the e-mail link target is an http(s) address or "#", and an
// address with a "javascript:", "data:" or "vbscript:" scheme is written as
// "#" wherever a renderer shows it as text.
//
// Thread contract: Format keeps no state; any number of calls may run at once.

#include <string>
#include <string_view>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/search/search.h"

namespace ostrel::search::formatter {

struct FormatOptions {
  std::string channel_type;  // selects the renderer; anything unknown is "web"
  int max_length = 0;        // longest content in code points; 0 or less: no limit
  bool include_citations = false;  // sources section of the WhatsApp and web renderers
  bool include_summary = false;    // engine summary in every renderer but "file"
  ReportStyle style;               // read by the file renderer only
};

class Formatter {
 public:
  // `clock` gives the date and time the file renderer writes; it must outlive
  // the formatter.
  explicit Formatter(log::Logger logger, Clock& clock = RealClock());

  // Renders `results` (nullptr: no results) for `opts.channel_type`. Content,
  // ContentType, Citations (the input's, whatever the flags) and Truncated
  // are set; FilePath is left to the caller. No input is an error today; the
  // result type leaves room for one.
  [[nodiscard]] Result<FormattedResult> Format(const Context& ctx, const AggregatedResults* results,
                                               const FormatOptions& opts) const;

 private:
  log::Logger log_;
  Clock* clock_;
};

// `s` cut to exactly `n` code points: "" for n <= 0; unchanged when it fits;
// the first n code points for n < 4; else the first n-3 and "...".
std::string TruncateString(std::string_view s, int n);

// The host part shown for an address: "https://", then "http://", then "www."
// removed from the front, then everything from the first "/" on (unless the
// text starts with it). Case, port and query are kept.
std::string ExtractDomain(std::string_view url);

}  // namespace ostrel::search::formatter
