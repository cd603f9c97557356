/*
 * Installs a GLib log writer that hands GLib's records to the desktop's logging. GLib calls
 * write_record with a record's fields; it picks out the domain and the message, maps the flags to
 * a level, and logs under the target that glib_log_target derives from the domain. Records that
 * arrive before the logging is installed go to GLib's default writer instead.
 */
#include "desktop/src/host/glib_log.h"

#include <glib.h>

#include <mutex>

#include "desktop/src/utils/logging.h"

namespace ostrel::desktop::host {
namespace {

// The flags are a bit mask that can carry G_LOG_FLAG_FATAL beside the level, so bits are tested
// rather than compared, the most severe first: a fatal warning still gives kWarn.
log::Level level_of(GLogLevelFlags flags) {
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return log::Level::kError;
  if ((flags & G_LOG_LEVEL_WARNING) != 0) return log::Level::kWarn;
  if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return log::Level::kInfo;
  return log::Level::kDebug;
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer data) {
  // Until the facility is up, GLib's own writer keeps its messages on stderr.
  if (!utils::logging::installed()) return g_log_writer_default(flags, fields, n_fields, data);
  std::string_view domain;
  std::string message;
  for (gsize i = 0; i < n_fields; ++i) {
    const std::string_view key = fields[i].key;
    if (fields[i].value == nullptr) continue;
    const auto* text = static_cast<const char*>(fields[i].value);
    // A negative length marks a NUL-terminated string; otherwise the field holds exactly that many
    // bytes and need not end in NUL.
    const std::string_view value =
        fields[i].length < 0 ? std::string_view(text) : std::string_view(text, static_cast<size_t>(fields[i].length));
    if (key == "GLIB_DOMAIN") {
      domain = value;
    } else if (key == "MESSAGE") {
      message = std::string(value);
    }
  }
  const log::Logger logger = utils::logging::logger(glib_log_target(domain));
  switch (level_of(flags)) {
    case log::Level::kError: logger.Error(message); break;
    case log::Level::kWarn: logger.Warn(message); break;
    case log::Level::kInfo: logger.Info(message); break;
    default: logger.Debug(message); break;
  }
  // GLib ends the process after a fatal message: write what is queued first.
  if ((flags & G_LOG_FLAG_FATAL) != 0) utils::logging::drain();
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

std::string glib_log_target(std::string_view domain) {
  if (domain.empty()) return "gtk";
  std::string name;
  for (char c : domain) name += c == '-' ? '_' : static_cast<char>(g_ascii_tolower(c));
  // The prefixes are lower case because they are matched after the conversion: "WebKit" has become
  // "webkit" by now.
  const bool webkit = name.starts_with("webkit") || name.starts_with("javascriptcore") || name.starts_with("jsc");
  return (webkit ? "webkit::" : "gtk::") + name;
}

void route_glib_logs() {
  static std::once_flag once;
  // GLib accepts a writer function only once per process, so repeated calls must not reach it
  // again.
  std::call_once(once, [] { g_log_set_writer_func(write_record, nullptr, nullptr); });
}

}  // namespace ostrel::desktop::host
