// Opening, checking and pinging single connections at the libpq level, so
// that every wait honours a Context (libpq's own calls would block without
// a way out) and a refused start-up keeps the server's SQLSTATE.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <pqxx/connection>

#include "server/db/errors.h"
#include "server/db/pool_internal.h"

namespace ostrel::db::pool_internal {
namespace {

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

bool IsSqlStateChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// A wake-up descriptor that becomes readable when a context ends.
class ContextWaker {
 public:
  explicit ContextWaker(const Context& ctx) {
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ >= 0) {
      const int fd = fd_;
      callback_ = ctx.OnDone([fd] {
        const uint64_t one = 1;
        // A failed write only means the waiter sees the end at its next check.
        [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
      });
    }
  }
  ContextWaker(const ContextWaker&) = delete;
  ContextWaker& operator=(const ContextWaker&) = delete;
  ~ContextWaker() {
    callback_.Reset();  // no write after the close below
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  DoneCallback callback_;
};

}  // namespace

Conn::~Conn() {
  if (cancel != nullptr) PQcancelFinish(cancel);
  if (conn) {
    try {
      conn->close();
    } catch (const std::exception&) {
      // Closing a broken connection may complain; the handle is freed either way.
    }
  }
}

SteadyTime DeadlineWithin(const Context& ctx, std::chrono::nanoseconds d) {
  SteadyTime until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  if (auto dl = ctx.Deadline(); dl && *dl < until) until = *dl;
  return until;
}

Result<SocketWait> WaitForSocket(const Context& ctx, int fd, bool for_read, bool for_write,
                                 std::optional<SteadyTime> until) {
  ContextWaker waker(ctx);
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    int timeout_ms = -1;
    if (until) {
      auto left = *until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return SocketWait::kTimedOut;
      // Round up so that the wait never ends just before `until`.
      timeout_ms = static_cast<int>(std::min<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
    }
    pollfd fds[2] = {};
    fds[0].fd = fd;
    fds[0].events = static_cast<short>((for_read ? POLLIN : 0) | (for_write ? POLLOUT : 0));
    int nfds = 1;
    if (waker.fd() >= 0) {
      fds[1].fd = waker.fd();
      fds[1].events = POLLIN;
      nfds = 2;
    } else if (timeout_ms < 0 || timeout_ms > 50) {
      timeout_ms = 50;  // no wake-up descriptor: look at the context now and then
    }
    const int n = poll(fds, nfds, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("poll: ") + std::strerror(errno));
    }
    if (fds[0].revents != 0) return SocketWait::kReady;
    // The waker fired (ctx ended) or the time ran out: the loop's checks decide.
  }
}

Error ConnectError(std::string_view message) {
  // The verbose form puts the code after the severity ("FATAL:  28P01: ...")
  // and adds a "LOCATION:" line; both are removed so that the text reads as
  // libpq's usual message.
  std::string text;
  std::string sqlstate;
  size_t pos = 0;
  while (pos < message.size()) {
    size_t end = message.find('\n', pos);
    if (end == std::string_view::npos) end = message.size();
    std::string_view line = message.substr(pos, end - pos);
    pos = end + 1;
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
    if (trimmed.starts_with("LOCATION:")) continue;
    std::string out(line);
    for (std::string_view severity : {"FATAL:  ", "ERROR:  ", "PANIC:  "}) {
      const size_t at = out.find(severity);
      if (at == std::string::npos) continue;
      const size_t code_at = at + severity.size();
      if (code_at + 7 <= out.size() && out[code_at + 5] == ':' && out[code_at + 6] == ' ' &&
          std::all_of(out.begin() + code_at, out.begin() + code_at + 5, IsSqlStateChar)) {
        if (sqlstate.empty()) sqlstate = out.substr(code_at, 5);
        out.erase(code_at, 7);
      }
      break;
    }
    if (!text.empty()) text += '\n';
    text += out;
  }
  text = std::string(TrimRight(text));
  if (text.empty()) text = "connection failed";

  if (!sqlstate.empty()) {
    return Error::WithDetail(std::move(text), std::make_shared<PgErrorDetail>(sqlstate));
  }
  // libpq reports these conditions only as text; they are recognised once,
  // here, and travel as typed details from now on.
  std::optional<NetFailure> failure;
  if (text.find("Connection refused") != std::string::npos) {
    failure = NetFailure::kConnectionRefused;
  } else if (text.find("server closed the connection unexpectedly") != std::string::npos ||
             text.find("Connection reset by peer") != std::string::npos) {
    failure = NetFailure::kConnectionLost;
  } else if (text.find("could not translate host name") != std::string::npos) {
    failure = NetFailure::kHostNotFound;
  } else if (text.find("timeout expired") != std::string::npos) {
    failure = NetFailure::kTimeout;
  } else if (text.find("certificate verify failed") != std::string::npos ||
             text.find("does not match host name") != std::string::npos) {
    failure = NetFailure::kCertificate;
  }
  if (failure) return Error::WithDetail(std::move(text), std::make_shared<NetErrorDetail>(*failure));
  return Error(std::move(text));
}

Result<std::unique_ptr<Conn>> OpenConn(const Context& ctx, const std::string& conninfo,
                                       std::chrono::nanoseconds connect_timeout,
                                       const log::Logger& logger) {
  if (auto err = ctx.Err()) return Fail(*err);
  const SteadyTime until = DeadlineWithin(ctx, connect_timeout);
  const bool until_is_ctx_deadline = ctx.Deadline() && *ctx.Deadline() <= until;

  PGconn* raw = PQconnectStart(conninfo.c_str());
  if (raw == nullptr) return Fail("connect: out of memory");
  auto fail = [&raw](Error err) -> Result<std::unique_ptr<Conn>> {
    PQfinish(raw);
    return Fail(std::move(err));
  };
  if (PQstatus(raw) == CONNECTION_BAD) return fail(ConnectError(PQerrorMessage(raw)));
  PQsetErrorVerbosity(raw, PQERRORS_VERBOSE);

  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) return fail(ConnectError(PQerrorMessage(raw)));
    auto waited = WaitForSocket(ctx, PQsocket(raw), status == PGRES_POLLING_READING,
                                status == PGRES_POLLING_WRITING, until);
    if (!waited) return fail(waited.error());
    if (*waited == SocketWait::kTimedOut) {
      if (until_is_ctx_deadline) return fail(Error(kErrDeadlineExceeded));
      return fail(Error::WithDetail("connect: timeout expired",
                                    std::make_shared<NetErrorDetail>(NetFailure::kTimeout)));
    }
    status = PQconnectPoll(raw);
  }
  PQsetErrorVerbosity(raw, PQERRORS_DEFAULT);

  auto c = std::make_unique<Conn>();
  c->cancel = PQcancelCreate(raw);
  c->raw = raw;
  c->backend_pid = PQbackendPID(raw);
  try {
    c->conn = std::make_unique<pqxx::connection>(pqxx::connection::seize_raw_connection(raw));
  } catch (const std::exception& e) {
    c->raw = nullptr;
    PQcancelFinish(c->cancel);
    c->cancel = nullptr;
    return fail(ToError(e));
  }
  c->conn->set_notice_handler([logger](pqxx::zview notice) noexcept {
    try {
      logger.Debug("PostgreSQL notice", {{"notice", std::string(TrimRight(notice))}});
    } catch (...) {
      // A notice is informational; losing one is better than ending the process.
    }
  });
  c->created_at = std::chrono::steady_clock::now();
  c->last_used = c->created_at;
  return c;
}

bool LooksAlive(Conn& c) {
  if (c.raw == nullptr || PQstatus(c.raw) != CONNECTION_OK) return false;
  if (PQtransactionStatus(c.raw) != PQTRANS_IDLE) return false;
  // Something arriving on an idle connection is a notice, or the server's
  // goodbye followed by the end of the stream; reading until nothing is left
  // tells which (the end shows only on the read after the goodbye).
  for (int reads = 0; reads < 8; ++reads) {
    pollfd p{};
    p.fd = PQsocket(c.raw);
    p.events = POLLIN;
    if (p.fd < 0) return false;
    if (poll(&p, 1, 0) <= 0 || p.revents == 0) break;
    if (PQconsumeInput(c.raw) == 0) return false;
    if (PQstatus(c.raw) != CONNECTION_OK) return false;
  }
  return true;
}

Status RawPing(const Context& ctx, Conn& c, std::optional<SteadyTime> until) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (PQsendQuery(c.raw, "SELECT 1") == 0) return Fail(std::string(TrimRight(PQerrorMessage(c.raw))));
  while (PQisBusy(c.raw) != 0) {
    auto waited = WaitForSocket(ctx, PQsocket(c.raw), true, false, until);
    if (!waited) return Fail(waited.error());
    if (*waited == SocketWait::kTimedOut) {
      if (auto dl = ctx.Deadline(); dl && until && *dl <= *until) return Fail(kErrDeadlineExceeded);
      return Fail(Error::WithDetail("ping: timeout expired",
                                    std::make_shared<NetErrorDetail>(NetFailure::kTimeout)));
    }
    if (PQconsumeInput(c.raw) == 0) return Fail(std::string(TrimRight(PQerrorMessage(c.raw))));
  }
  std::optional<Error> failure;
  while (PGresult* res = PQgetResult(c.raw)) {
    const ExecStatusType st = PQresultStatus(res);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK && !failure) {
      std::string text(TrimRight(PQresultErrorMessage(res)));
      if (text.empty()) text = "ping failed";
      const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
      failure = code != nullptr
                    ? Error::WithDetail(std::move(text), std::make_shared<PgErrorDetail>(code))
                    : Error(std::move(text));
    }
    PQclear(res);
  }
  if (failure) return Fail(*failure);
  return OkStatus();
}

}  // namespace ostrel::db::pool_internal
