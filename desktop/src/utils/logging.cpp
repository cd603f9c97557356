/*
 * Filters log records, renders each as a line of JSON and writes it to standard output and to
 * hourly files. DesktopSink::Write does the filtering, formatting and console output on the
 * calling thread, then queues the finished line; the pool's thread takes it through HourlyFileSink
 * to AppLogFiles, which picks the file, moves on to the next and starts the clean-up. Slots holds
 * the state shared between threads, each part under its own mutex. init installs the console sink
 * once and puts a file output in its slot; drain takes that output out again and waits for its
 * queue to empty.
 */
#include "desktop/src/utils/logging.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <format>
#include <memory>
#include <mutex>
#include <system_error>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "lib/runtime/gotext.h"

namespace ostrel::desktop::utils::logging {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr std::string_view kTarget = "ostrel_io_desktop_lib::utils::logging";

// Fatal has no name of its own and is written as ERROR through the default case.
std::string_view level_text(log::Level level) {
  switch (level) {
    case log::Level::kTrace: return "TRACE";
    case log::Level::kDebug: return "DEBUG";
    case log::Level::kInfo: return "INFO";
    case log::Level::kWarn: return "WARN";
    default: return "ERROR";
  }
}

// The spdlog end of the file output: hands each record to the app.log files.
class HourlyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  HourlyFileSink(fs::path dir, RetentionLimits limits) : files_(std::move(dir), limits) {}

  // Opens the file of the current hour now, so that a directory we cannot
  // write is noticed at start; gives its name.
  Result<std::string> open_current() {
    // The base class holds this same mutex around sink_it_ and flush_, so the opening cannot
    // overlap a write.
    std::lock_guard lock(mutex_);
    if (Status opened = files_.open(system_clock::now()); !opened) return Fail(opened.error());
    return files_.current_name();
  }

 protected:
  // msg.time is the moment taken in DesktopSink::Write, not the moment of writing: a record logged
  // at 17:59:59 and handled at 18:00:01 still goes to the file of hour 17. The payload is written
  // as it is, without an spdlog pattern.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    (void)files_.write(msg.time, std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override { files_.flush(); }

 private:
  AppLogFiles files_;
};

// The file output: an asynchronous spdlog logger on its own one-thread pool,
// whose queue drops new records when full.
struct FileOutput {
  // The async logger refers to its pool weakly, so this pointer is what keeps the writer thread
  // running.
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> logger;
  EnvFilter filter = EnvFilter::defaults();
};

// The process-wide slots. Function-local statics that are never destroyed,
// so records logged during exit still find them.
struct Slots {
  std::mutex paths_mu;
  std::optional<LogPaths> paths;  // guarded by paths_mu
  std::mutex file_mu;
  std::shared_ptr<FileOutput> file;  // guarded by file_mu
  std::mutex install_mu;
  bool installed = false;  // guarded by install_mu
};
Slots& slots() {
  static Slots* s = new Slots();
  return *s;
}

// Copies the pointer under the lock, so that filtering and queueing run without file_mu. Null
// before a file output is set up and after drain.
std::shared_ptr<FileOutput> current_file() {
  std::lock_guard lock(slots().file_mu);
  return slots().file;
}

// Builds the JSON line. A string field "target" moves to the top level and is left out of
// "fields"; "component" stays in "fields" and also serves as the fallback, so component "relay"
// without a target gives "ostrel::relay".
std::string format_record(system_clock::time_point t, log::Level level, std::string_view message,
                          const log::Fields& fields, std::string& target) {
  nlohmann::ordered_json record;
  record["timestamp"] = record_timestamp(t);
  record["level"] = level_text(level);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["message"] = std::string(message);
  std::string component;
  for (const log::Field& f : fields) {
    if (f.key == "target") {
      if (const auto* s = std::get_if<std::string>(&f.value)) target = *s;
      continue;
    }
    // Each alternative of the value keeps its own JSON type, so numbers are not turned into
    // strings.
    std::visit([&](const auto& v) { body[f.key] = v; }, f.value);
    if (f.key == "component") {
      if (const auto* s = std::get_if<std::string>(&f.value)) component = *s;
    }
  }
  // Records of the shared runtime's components name no module path; they
  // count as modules of their own, outside the desktop's.
  if (target.empty()) target = component.empty() ? "ostrel" : "ostrel::" + component;
  record["fields"] = std::move(body);
  record["target"] = target;
  // Indent -1 keeps the record on one line. The replace handler substitutes invalid UTF-8; the
  // default handler would throw out of the logging call.
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The sink installed into the runtime's log layer: console first, then the
// current file output, each behind its own filter.
class DesktopSink final : public log::Sink {
 public:
  DesktopSink(EnvFilter console_filter)
      : console_filter_(std::move(console_filter)),
        console_(std::make_shared<spdlog::sinks::stdout_sink_mt>()) {
    // The line is already complete JSON, so the pattern adds nothing to it.
    console_->set_pattern("%v");
  }

  void Write(log::Level level, std::string_view message, const log::Fields& fields) override {
    const auto now = system_clock::now();
    std::string target;
    for (const log::Field& f : fields) {
      if (f.key == "target") {
        if (const auto* s = std::get_if<std::string>(&f.value)) target = *s;
      }
    }
    const std::string probe = target.empty() ? "ostrel" : target;
    std::shared_ptr<FileOutput> file = current_file();
    const bool to_console = console_filter_.enabled(probe, level);
    const bool to_file = file && file->filter.enabled(probe, level);
    // Formatting is the costly step, so it waits until at least one output wants the record.
    if (!to_console && !to_file) return;
    const std::string line = format_record(now, level, message, fields, target);
    if (to_console) {
      // The real level is inside the line and the filters have already run, so the info level
      // given to spdlog here and below carries no meaning.
      spdlog::details::log_msg msg(now, spdlog::source_loc{}, "", spdlog::level::info, line);
      console_->log(msg);
      console_->flush();
    }
    // Passing the same `now` keeps the timestamp in the line and the hour of the file in
    // agreement.
    if (to_file) file->logger->log(now, spdlog::source_loc{}, spdlog::level::info, line);
  }

 private:
  EnvFilter console_filter_;
  std::shared_ptr<spdlog::sinks::stdout_sink_mt> console_;
};

// An empty result has two meanings: with `off` set the directive silences its target, without it
// the word is unknown. Only lower-case names are recognised.
std::optional<log::Level> parse_level(std::string_view s, bool& off) {
  off = false;
  if (s == "off") {
    off = true;
    return std::nullopt;
  }
  if (s == "trace") return log::Level::kTrace;
  if (s == "debug") return log::Level::kDebug;
  if (s == "info") return log::Level::kInfo;
  if (s == "warn") return log::Level::kWarn;
  if (s == "error") return log::Level::kError;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Matches whole module segments: "gtk" covers "gtk" and "gtk::window" but not "gtkfoo". For the
// same reason "ostrel_io_desktop" does not cover "ostrel_io_desktop_lib", and the default list
// names both.
bool prefix_matches(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

void install_console(const EnvFilter& filter) {
  // Held until the end, so two calls at once cannot both install a sink or register drain twice.
  std::lock_guard lock(slots().install_mu);
  if (slots().installed) return;
  // Both outputs filter with the same directives, so nothing below their
  // lowest level needs to be built at all.
  log::SetMinLevel(filter.lowest());
  log::SetSink(std::make_shared<DesktopSink>(filter));
  slots().installed = true;
  std::atexit(drain);
}

struct Entry {
  fs::path path;
  std::optional<system_clock::time_point> mtime;
};

std::optional<system_clock::time_point> modification_time(const fs::path& p) {
  std::error_code ec;
  const auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  // The file clock may have another epoch, so its times must be converted before they are compared
  // with system_clock.
  return std::chrono::clock_cast<system_clock>(t);
}

// One newest-first walk over `entries` (sorted oldest first), deleting what
// is older than the age limit or does not fit the count and running size.
void walk_and_delete(const std::vector<Entry>& entries, const RetentionLimits& limits, bool count_limit,
                     system_clock::time_point now, const log::Logger& log) {
  size_t kept = 0;
  uint64_t total = 0;
  std::vector<fs::path> doomed;
  // A file that does not fit adds nothing to the total, so an older, smaller one may still be
  // kept. With a 100 MiB limit and files of 60, 50 and 30 MiB, newest first, the 60 stays, the 50
  // would make 110 and goes, and the 30 makes 90 and stays.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    std::error_code ec;
    const uint64_t size = fs::file_size(it->path, ec);
    // A file whose size or time cannot be read is neither deleted nor counted.
    if (ec || !it->mtime) continue;
    // A modification time in the future counts as age zero, so a clock that was set back does not
    // make files look old.
    const auto age = *it->mtime > now ? std::chrono::seconds(0)
                                      : std::chrono::floor<std::chrono::seconds>(now - *it->mtime);
    if (age > limits.max_age) {
      doomed.push_back(it->path);
    } else if ((!count_limit || kept < limits.max_files) && total + size <= limits.max_total_bytes) {
      ++kept;
      total += size;
    } else {
      doomed.push_back(it->path);
    }
  }
  for (const fs::path& p : doomed) {
    std::error_code ec;
    fs::remove(p, ec);
    if (ec) {
      log.Warn("Failed to delete old log file " + Quote(p.string()) + ": " + ec.message());
    }
  }
}

// False for empty text, so a name that ends in a bare dot after the hour is not taken for a part.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_hourly_file(std::string_view name) {
  // app.log.YYYY-MM-DD-HH, or a later part of that hour: app.log.YYYY-MM-DD-HH.N
  constexpr std::string_view prefix = "app.log.";
  if (!name.starts_with(prefix) || name.size() < prefix.size() + 13) return false;
  const std::string_view stamp = name.substr(prefix.size(), 13);
  for (size_t i = 0; i < stamp.size(); ++i) {
    // In "2026-12-14-17" the dashes stand at 4, 7 and 10 and the other places hold digits. Only
    // this shape is checked, not whether the month or hour exists.
    const bool dash = i == 4 || i == 7 || i == 10;
    if (dash ? stamp[i] != '-' : (stamp[i] < '0' || stamp[i] > '9')) return false;
  }
  const std::string_view rest = name.substr(prefix.size() + 13);
  return rest.empty() || (rest.front() == '.' && all_digits(rest.substr(1)));
}

}  // namespace

LogPaths LogPaths::for_logs_dir(const fs::path& logs_dir) {
  return LogPaths{logs_dir, logs_dir / "app.log", logs_dir / "server.log", logs_dir / "server-error.log"};
}

nlohmann::ordered_json LogPaths::to_json() const {
  nlohmann::ordered_json j;
  j["logs_dir"] = logs_dir.string();
  j["app_log"] = app_log.string();
  j["server_log"] = server_log.string();
  j["server_error_log"] = server_error_log.string();
  return j;
}

RetentionLimits RetentionLimits::for_mode(bool development) {
  if (development) return RetentionLimits{std::chrono::seconds(604'800), 10, 104'857'600};
  return RetentionLimits{std::chrono::seconds(2'592'000), 50, 524'288'000};
}

// One bad directive rejects the whole text, as does text without any directive; empty pieces
// between commas are skipped. "info, gtk=off" gives an empty prefix at info and the prefix "gtk"
// switched off.
std::optional<EnvFilter> EnvFilter::parse(std::string_view spec) {
  EnvFilter filter;
  size_t start = 0;
  bool any = false;
  while (start <= spec.size()) {
    const size_t comma = spec.find(',', start);
    const std::string_view part =
        trim(spec.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // One past the end is the stop value: start equal to the size is still a valid, empty last
    // piece, as after a trailing comma.
    start = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
    if (part.empty()) continue;
    Directive d;
    bool off = false;
    const size_t eq = part.find('=');
    std::string_view level_part = part;
    if (eq != std::string_view::npos) {
      d.prefix = std::string(trim(part.substr(0, eq)));
      level_part = trim(part.substr(eq + 1));
      // "=info" is refused here; an empty prefix would otherwise act as a bare level for all
      // targets.
      if (d.prefix.empty()) return std::nullopt;
    }
    d.level = parse_level(level_part, off);
    if (!d.level && !off) return std::nullopt;
    filter.directives_.push_back(std::move(d));
    any = true;
  }
  if (!any) return std::nullopt;
  return filter;
}

// The list has no bare level, so a target such as "ostrel" matches nothing and is not written. The
// dereference relies on this literal parsing, so an edit must keep it valid.
EnvFilter EnvFilter::defaults() {
  return *parse("ostrel_io_desktop_lib=info,ostrel_io_desktop=info,gtk=info,webkit=info,boost_asio=warn");
}

bool EnvFilter::enabled(std::string_view target, log::Level level) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (!prefix_matches(d.prefix, target)) continue;
    // With >= the later of two equal prefixes wins. For "gtk=off,info" the target "gtk::window"
    // matches both, and the longer "gtk" switches it off.
    if (best == nullptr || d.prefix.size() >= best->prefix.size()) best = &d;
  }
  if (best == nullptr || !best->level) return false;
  // Relies on the enumerators of log::Level rising with severity.
  return static_cast<int>(level) >= static_cast<int>(*best->level);
}

log::Level EnvFilter::lowest() const {
  // Stays at fatal when all directives are off; the default list gives info.
  log::Level low = log::Level::kFatal;
  for (const Directive& d : directives_) {
    if (d.level && static_cast<int>(*d.level) < static_cast<int>(low)) low = *d.level;
  }
  return low;
}

EnvFilter make_env_filter() {
  if (const char* spec = std::getenv(kFilterVariable)) {
    if (auto parsed = EnvFilter::parse(spec)) return *parsed;
  }
  return EnvFilter::defaults();
}

std::string record_timestamp(system_clock::time_point t) {
  // The precision of the value sets the digits of %S: microseconds always print six, even when
  // they are zero.
  const auto us = std::chrono::floor<std::chrono::microseconds>(t);
  return std::format("{:%Y-%m-%dT%H:%M:%S}Z", us);
}

std::string hourly_file_name(system_clock::time_point t) {
  return std::format("app.log.{:%Y-%m-%d-%H}", std::chrono::floor<std::chrono::seconds>(t));
}

Status init(const std::optional<fs::path>& app_data_dir, bool development) {
  bool already;
  {
    std::lock_guard lock(slots().install_mu);
    // Read before install_console sets the flag; afterwards a first call would look like a
    // repeated one.
    already = slots().installed;
  }
  install_console(make_env_filter());
  if (!app_data_dir) return already ? Fail("logging already initialized") : OkStatus();

  const fs::path logs_dir = *app_data_dir / "logs";
  std::error_code ec;
  fs::create_directories(logs_dir, ec);
  if (ec) return Fail(OsError("mkdir", logs_dir.string(), ec.value()));
  {
    // Recorded before the file is opened, so the paths are available even if that opening fails.
    std::lock_guard lock(slots().paths_mu);
    slots().paths = LogPaths::for_logs_dir(logs_dir);
  }

  const RetentionLimits limits = RetentionLimits::for_mode(development);
  auto sink = std::make_shared<HourlyFileSink>(logs_dir, limits);
  // Opened here because sink_it_ discards the result of a write: this is where an unwritable file
  // can still be reported to the caller.
  Result<std::string> writing = sink->open_current();
  if (!writing) {
    // The directory exists but the file cannot be written: the run goes on
    // with the console output alone.
    return Fail(writing.error());
  }
  auto output = std::make_shared<FileOutput>();
  // A single thread keeps the lines in queue order and meets the one-thread rule of AppLogFiles.
  output->pool = std::make_shared<spdlog::details::thread_pool>(kQueueCapacity, 1);
  // discard_new matters for more than speed: the writer thread may itself log clean-up warnings
  // into this queue, and waiting for room would block the one thread that makes room.
  output->logger = std::make_shared<spdlog::async_logger>("ostrel_io_desktop_file", sink, output->pool,
                                                          spdlog::async_overflow_policy::discard_new);
  output->logger->set_level(spdlog::level::trace);
  // The writer thread flushes after every record, so the file is current
  // for anyone reading it while the application runs.
  output->logger->flush_on(spdlog::level::trace);
  output->filter = make_env_filter();
  // Outlives the locked block on purpose. Joining the old writer thread under file_mu could hang,
  // since that thread may log a warning and need file_mu in current_file.
  std::shared_ptr<FileOutput> replaced;
  {
    std::lock_guard lock(slots().file_mu);
    replaced = std::move(slots().file);
    slots().file = output;
  }
  if (replaced) {
    replaced->logger->flush();
    replaced->logger.reset();
    replaced->pool.reset();  // joins its thread once the queue is written
  }
  // Reported only now, after the new paths and writer are in place; a repeated call also skips the
  // clean-up.
  if (already) return Fail("logging already initialized");

  // The name of the open file is passed because it may be a later part of the hour, which the
  // default name would not protect. A failed clean-up is only a warning, as logging already works.
  if (Status cleaned = cleanup_old_logs(logs_dir, limits, system_clock::now(), *writing); !cleaned) {
    logger(kTarget).Warn("Failed to cleanup old logs: " + cleaned.error().message());
  }
  return OkStatus();
}

bool installed() {
  std::lock_guard lock(slots().install_mu);
  return slots().installed;
}

std::optional<LogPaths> get_log_paths() {
  std::lock_guard lock(slots().paths_mu);
  return slots().paths;
}

void drain() {
  std::shared_ptr<FileOutput> output;
  {
    std::lock_guard lock(slots().file_mu);
    // Emptying the slot makes a second call, such as the atexit one after an explicit drain,
    // return at once. The join happens after the lock is released, for the same reason as in init.
    output = std::move(slots().file);
  }
  if (!output) return;
  output->logger->flush();
  output->logger.reset();
  // The pool's destructor writes what is still queued, then joins its thread.
  output->pool.reset();
}

log::Logger logger(std::string_view target) { return log::Logger().With(log::Field("target", target)); }

void log_error(std::string_view context, std::string_view error_text) {
  logger(kTarget).Error(std::string(context) + ": " + std::string(error_text));
}

Status cleanup_old_logs(const fs::path& logs_dir, const RetentionLimits& limits, system_clock::time_point now,
                        std::string_view writing) {
  std::error_code ec;
  if (!fs::exists(fs::status(logs_dir, ec))) return OkStatus();
  if (now.time_since_epoch().count() < 0) return Fail("clock is before the Unix epoch");

  std::vector<Entry> logs;
  std::vector<Entry> hourly;
  const std::string current = writing.empty() ? hourly_file_name(now) : std::string(writing);
  fs::directory_iterator it(logs_dir, ec);
  if (ec) return Fail(OsError("open", logs_dir.string(), ec.value()));
  for (const fs::directory_entry& entry : it) {
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec)) continue;
    const std::string name = entry.path().filename().string();
    // The extension is what follows the last dot, so "server.log" lands here while
    // "app.log.2026-12-14-17" and its parts do not.
    if (entry.path().extension() == ".log") {
      logs.push_back({entry.path(), modification_time(entry.path())});
    } else if (is_hourly_file(name) && name != current) {
      hourly.push_back({entry.path(), modification_time(entry.path())});
    }
  }
  // One unreadable time among the "*.log" files ends the clean-up before anything is deleted.
  // Hourly files are not checked here; the walk passes over those without a time.
  for (const Entry& e : logs) {
    if (!e.mtime) return Fail("cannot read modification time of " + Quote(e.path.string()));
    if (e.mtime->time_since_epoch().count() < 0) return Fail("modification time before the Unix epoch");
  }
  auto by_time = [](const Entry& a, const Entry& b) {
    // Entries without a time sort as oldest and equal to each other, which keeps the ordering
    // consistent for the sort.
    if (!a.mtime || !b.mtime) return !a.mtime && b.mtime;
    return *a.mtime < *b.mtime;
  };
  std::stable_sort(logs.begin(), logs.end(), by_time);
  std::stable_sort(hourly.begin(), hourly.end(), by_time);
  const log::Logger log = logger(kTarget);
  // Each walk starts its own total, so the two groups may each use the full byte limit. The hourly
  // file being written is in neither list and is not counted.
  walk_and_delete(logs, limits, /*count_limit=*/true, now, log);
  walk_and_delete(hourly, limits, /*count_limit=*/false, now, log);
  return OkStatus();
}

AppLogFiles::AppLogFiles(fs::path dir, RetentionLimits limits, uint64_t max_file_bytes)
    : dir_(std::move(dir)), limits_(limits), max_file_bytes_(max_file_bytes) {}

AppLogFiles::~AppLogFiles() { close(); }

Status AppLogFiles::open(system_clock::time_point t) {
  // Parts that are already full (an earlier run in this hour) are passed.
  for (int part = 0;; ++part) {
    if (Status opened = open_part(t, part); !opened) return opened;
    // If the first file and part 1 are full, part 2 is opened, and created if need be. Part 9999
    // ends the search and is used even when full.
    if (size_ < max_file_bytes_ || part >= 9999) return OkStatus();
  }
}

// After a failed opening file_ stays null, so the next write treats its record as a new hour and
// searches again from part 0.
Status AppLogFiles::open_part(system_clock::time_point t, int part) {
  close();
  hour_ = std::chrono::floor<std::chrono::hours>(t);
  part_ = part;
  const std::string hourly = hourly_file_name(t);
  name_ = part == 0 ? hourly : hourly + "." + std::to_string(part);
  const fs::path path = dir_ / name_;
  // "a" keeps what an earlier run wrote in this hour; "e" closes the file in programs the process
  // starts.
  file_ = std::fopen(path.c_str(), "ae");
  if (file_ == nullptr) return Fail(OsError("open", path.string(), errno));
  std::error_code ec;
  // Bytes already in the file count towards the cap.
  const uintmax_t existing = fs::file_size(path, ec);
  size_ = ec ? 0 : existing;
  return OkStatus();
}

Status AppLogFiles::write(system_clock::time_point t, std::string_view line) {
  const uint64_t bytes = line.size() + 1;
  // Compared as hours, not names: no formatting on the way of each record.
  const bool new_hour = file_ == nullptr || std::chrono::floor<std::chrono::hours>(t) != hour_;
  // An empty file takes a line of any length, so a line longer than the cap does not open part
  // after part. Otherwise, at 10,485,700 bytes a line of 99 plus its line feed would reach
  // 10,485,800, past 10,485,760, and goes to the next part.
  const bool full = !new_hour && size_ > 0 && size_ + bytes > max_file_bytes_;
  if (new_hour || full) {
    // Must be read before the opening sets name_. The first file gets no clean-up here, because
    // init runs that one itself.
    const bool first = name_.empty();
    Status opened = new_hour ? open(t) : open_part(t, part_ + 1);
    if (!opened) return opened;
    if (!first) {
      if (Status cleaned = cleanup_old_logs(dir_, limits_, t, name_); !cleaned) {
        // This can run on the writer thread with the sink's mutex held. The file copy of the
        // warning is only queued, so it does not enter the sink again from here.
        logger(kTarget).Warn("Failed to cleanup old logs: " + cleaned.error().message());
      }
    }
  }
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fputc('\n', file_);
  size_ += bytes;
  return OkStatus();
}

void AppLogFiles::flush() {
  if (file_ != nullptr) std::fflush(file_);
}

void AppLogFiles::close() {
  if (file_ != nullptr) std::fclose(file_);
  // Cleared so that a repeated close or a later flush does not touch a closed file.
  file_ = nullptr;
}

}  // namespace ostrel::desktop::utils::logging
