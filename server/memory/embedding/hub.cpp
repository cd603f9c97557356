#include "server/memory/embedding/hub.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include "lib/http/client.h"
#include "lib/runtime/hex.h"
#include "lib/runtime/json.h"

namespace ostrel::memory::embedding {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kConfigFiles[] = {"config.json", "special_tokens_map.json",
                                             "tokenizer_config.json", "genai_config.json",
                                             "vocab.txt"};

std::string DirName(const HubOptions& hub) {
  std::string name = hub.repo;
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

// Temporary install directories start with this, so the next install can
// tell them apart from everything else in the models directory.
std::string PartialPrefix(const HubOptions& hub) { return "." + DirName(hub) + ".partial-"; }

std::string Base(const HubOptions& hub) {
  std::string base = hub.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string RandomSuffix() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(bytes, &now, sizeof(bytes));
  }
  return HexLower(bytes);
}

Error FsError(std::string_view op, const fs::path& path, const std::error_code& ec) {
  return OsError(op, path.string(), ec.value());
}

// Runs `once` up to hub.attempts times, hub.retry_delay apart, until it
// succeeds. The context's end stops the waiting and is the error then.
template <typename T, typename F>
Result<T> WithAttempts(const Context& ctx, const HubOptions& hub, F once) {
  const int attempts = std::max(1, hub.attempts);
  std::optional<Error> last;
  for (int i = 0; i < attempts; ++i) {
    if (i > 0 && ctx.WaitFor(hub.retry_delay)) break;
    if (std::optional<Error> err = ctx.Err()) return Fail(*err);
    Result<T> r = once();
    if (r) return r;
    last = r.error();
  }
  if (std::optional<Error> err = ctx.Err()) return Fail(*err);
  return Fail(*last);
}

Result<std::vector<std::string>> ListOnce(const Context& ctx, http::Client& client,
                                          const HubOptions& hub) {
  Result<http::Response> r = client.Do(
      ctx, {.url = Base(hub) + "/api/models/" + hub.repo + "/revision/" + hub.revision});
  if (!r) return Fail(r.error());
  if (r->status != 200) return Fail("status " + std::to_string(r->status));
  // A listing names a repository's files: a few KiB, a few levels.
  const nlohmann::json j =
      ostrel::json::ParseBounded(r->body, {ostrel::json::kMaxOutsideDepth, size_t{16} << 20}).value_or(nullptr);
  if (!j.is_object() || !j.contains("siblings") || !j["siblings"].is_array()) {
    return Fail("malformed repository listing");
  }
  std::vector<std::string> files;
  for (const nlohmann::json& s : j["siblings"]) {
    if (s.is_object() && s.contains("rfilename") && s["rfilename"].is_string()) {
      files.push_back(s["rfilename"].get<std::string>());
    }
  }
  return files;
}

// Streams one file to `dest`; a failed attempt removes what it wrote.
Status DownloadOnce(const Context& ctx, http::Client& client, const HubOptions& hub,
                    const std::string& path, const fs::path& dest) {
  Result<http::ResponseStream> stream =
      client.Stream(ctx, {.url = Base(hub) + "/" + hub.repo + "/resolve/" + hub.revision + "/" + path});
  if (!stream) return Fail(stream.error());
  if (stream->status() != 200) return Fail("status " + std::to_string(stream->status()));
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(OsError("create", dest.string(), errno));
  for (;;) {
    Result<std::string> piece = stream->Read(ctx);
    if (!piece) {
      out.close();
      std::error_code ec;
      fs::remove(dest, ec);
      return Fail(piece.error());
    }
    if (piece->empty()) break;
    out.write(piece->data(), static_cast<std::streamsize>(piece->size()));
    if (!out) return Fail(OsError("write", dest.string(), errno));
  }
  out.close();
  if (!out) return Fail(OsError("close", dest.string(), errno));
  return OkStatus();
}

// Downloads every path into `dir` under its base name, at most
// hub.parallel_downloads at a time. The first failure stops the rest.
Status DownloadAll(const Context& ctx, http::Client& client, const HubOptions& hub,
                   const std::vector<std::string>& paths, const fs::path& dir) {
  auto [run_ctx, cancel] = WithCancel(ctx);
  std::atomic<size_t> next = 0;
  std::mutex mu;
  std::optional<Error> first;  // guarded by mu
  auto worker = [&] {
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= paths.size()) return;
      const std::string& path = paths[i];
      const fs::path dest = dir / fs::path(path).filename();
      Result<std::monostate> s =
          WithAttempts<std::monostate>(run_ctx, hub, [&]() -> Result<std::monostate> {
            Status once = DownloadOnce(run_ctx, client, hub, path, dest);
            if (!once) return Fail(once.error());
            return std::monostate{};
          });
      if (!s) {
        std::lock_guard lock(mu);
        if (!first) first = Wrap(s.error(), "download " + path);
        cancel();
        return;
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    const size_t n = std::min(paths.size(), static_cast<size_t>(std::max(1, hub.parallel_downloads)));
    for (size_t i = 0; i < n; ++i) workers.emplace_back(worker);
  }
  if (first) return Fail(*first);
  return OkStatus();
}

// The lock file beside a temporary install directory.
fs::path LockOf(const fs::path& partial) { return fs::path(partial.string() + ".lock"); }

// An exclusive lock on `path`, held while the descriptor is open; -1 when
// another open file holds it or it cannot be had. `create` makes the file.
int TryLock(const fs::path& path, bool create) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Removes the temporary directories (and lock files) of installs that never
// finished, and a model directory without its model (made by hand, or by an
// old copy that was cut short): it could never be used, and it would block
// the rename. An install whose lock file is held is still running in
// another process: it is left alone. A directory without a lock file is
// abandoned, as an install takes its lock before it makes the directory.
void RemoveLeftovers(const fs::path& models_dir, const HubOptions& hub) {
  const std::string prefix = PartialPrefix(hub);
  std::vector<fs::path> partials;
  std::error_code ec;
  for (fs::directory_iterator it(models_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && !name.ends_with(".lock")) partials.push_back(it->path());
  }
  for (const fs::path& partial : partials) {
    const fs::path lock = LockOf(partial);
    std::error_code rm;
    int fd = -1;
    if (fs::exists(fs::symlink_status(lock, rm))) {
      fd = TryLock(lock, /*create=*/false);
      if (fd < 0) continue;  // in progress elsewhere
    }
    fs::remove_all(partial, rm);
    if (fd >= 0) {
      fs::remove(lock, rm);
      ::close(fd);
    }
  }
  // Lock files whose directory is gone.
  for (fs::directory_iterator it(models_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".lock")) continue;
    if (const int fd = TryLock(it->path(), /*create=*/false); fd >= 0) {
      std::error_code rm;
      fs::remove(it->path(), rm);
      ::close(fd);
    }
  }
  const fs::path target = ModelDir(models_dir, hub);
  if (fs::exists(fs::symlink_status(target, ec)) && !fs::exists(fs::symlink_status(target / kOnnxFile, ec))) {
    fs::remove_all(target, ec);
  }
}

Status Install(const Context& ctx, const fs::path& models_dir, const HubOptions& hub) {
  RemoveLeftovers(models_dir, hub);

  http::Client client({.connect_timeout = hub.connect_timeout,
                       .idle_timeout = hub.idle_timeout,
                       .follow_redirects = true});
  Result<std::vector<std::string>> listed = WithAttempts<std::vector<std::string>>(
      ctx, hub, [&] { return ListOnce(ctx, client, hub); });
  if (!listed) return Fail(Wrap(listed.error(), "list repository files"));
  auto has = [&](std::string_view p) {
    return std::find(listed->begin(), listed->end(), p) != listed->end();
  };
  if (!has(kOnnxPath)) return Fail(std::string(kOnnxPath) + " not found in repository");
  if (!has(kTokenizerFile)) return Fail(std::string(kTokenizerFile) + " not found in repository");
  std::vector<std::string> paths = {std::string(kOnnxPath), std::string(kTokenizerFile)};
  for (std::string_view c : kConfigFiles) {
    if (has(c)) paths.emplace_back(c);
  }

  const fs::path partial = models_dir / (PartialPrefix(hub) + RandomSuffix());
  const fs::path lock = LockOf(partial);
  // Taken before the directory exists and held to the end, so that another
  // process's sweep never takes this install for a leftover.
  const int lock_fd = TryLock(lock, /*create=*/true);
  if (lock_fd < 0) return Fail(OsError("lock", lock.string(), errno));
  std::error_code ec;
  Status s = OkStatus();
  if (!fs::create_directory(partial, ec)) s = Fail(FsError("mkdir", partial, ec));
  if (s) {
    fs::permissions(partial, fs::perms::owner_all, ec);
    s = DownloadAll(ctx, client, hub, paths, partial);
  }
  if (s && hub.verify) {
    if (Status checked = hub.verify(partial); !checked) s = Fail(Wrap(checked.error(), "verify downloaded model"));
  }
  if (s) {
    // The one step that makes the model visible.
    const fs::path target = ModelDir(models_dir, hub);
    fs::rename(partial, target, ec);
    // Another process may have installed it meanwhile: that model stands.
    if (ec && !fs::exists(fs::symlink_status(target / kOnnxFile))) s = Fail(FsError("rename", partial, ec));
  }
  std::error_code rm;
  fs::remove_all(partial, rm);  // nothing left after the rename
  fs::remove(lock, rm);
  ::close(lock_fd);
  return s;
}

}  // namespace

fs::path ModelDir(const fs::path& models_dir, const HubOptions& hub) {
  return models_dir / DirName(hub);
}

Result<fs::path> EnsureModel(const Context& ctx, const fs::path& models_dir,
                             const HubOptions& hub) {
  const fs::path dir = ModelDir(models_dir, hub);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir / kOnnxFile, ec))) return dir;
  Status s = Install(ctx, models_dir, hub);
  if (!s) return Fail(Wrap(s.error(), "download model " + hub.repo));
  return dir;
}

}  // namespace ostrel::memory::embedding
