#include "server/app/header_gate.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <utility>

#include "lib/runtime/text.h"

namespace ostrel::app {

struct HeaderGate::Entry {
  std::unique_ptr<Connection> conn;
  uint64_t seq = 0;
  std::optional<Connection::Clock::time_point> started;  // the first byte of the head
  std::multimap<Connection::Clock::time_point, int>::iterator deadline;
  bool draining = false;  // refused: the rest is read and dropped until it closes
  size_t want = 0;        // head and body bytes awaited here before it is handed on; 0: the head only
};

namespace {

// The end of the head in `view` (just after its empty line), or npos while
// it has not arrived.
size_t HeadEnd(std::string_view view) {
  for (size_t pos = 0;;) {
    const size_t nl = view.find('\n', pos);
    if (nl == std::string_view::npos) return std::string_view::npos;
    std::string_view line = view.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() && pos > 0) return nl + 1;
    pos = nl + 1;
  }
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view ReasonFor(int status) {
  switch (status) {
    case 411:
      return "Length Required";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    default:
      return "Bad Request";
  }
}

int EpollMillis(Connection::Clock::duration d) {
  if (d <= Connection::Clock::duration::zero()) return 0;
  return static_cast<int>(std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(d).count(), 1000));
}

}  // namespace

std::string_view RequestTarget(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return {};
  line.remove_prefix(sp + 1);
  return line.substr(0, line.find(' '));
}

HeadCheck CheckRequestHead(std::string_view head) {
  HeadCheck check;
  bool host = false;
  bool transfer_encoding = false;
  std::vector<std::string> codings;  // of every Transfer-Encoding line, in order
  std::optional<std::string_view> length;
  size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    const size_t start = pos + 1;
    pos = head.find('\n', start);
    std::string_view line = head.substr(start, pos == std::string_view::npos ? pos : pos - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;  // the library answers a malformed line
    const std::string name = AsciiLower(TrimAsciiSpace(line.substr(0, colon)));
    std::string_view value = TrimAsciiSpace(line.substr(colon + 1));
    if (name == "host") {
      if (host) return {.status = 400};
      host = true;
    } else if (name == "transfer-encoding") {
      transfer_encoding = true;
      for (;;) {
        const size_t comma = value.find(',');
        codings.push_back(AsciiLower(TrimAsciiSpace(value.substr(0, comma))));
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
      }
    } else if (name == "content-length") {
      // A list of one value repeated is the same length; any other
      // difference leaves the body's end in doubt.
      for (;;) {
        const size_t comma = value.find(',');
        std::string_view part = TrimAsciiSpace(value.substr(0, comma));
        while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
        if (!AllDigits(part) || (length && *length != part)) return {.status = 400};
        length = part;
        uint64_t n = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        check.length = ec == std::errc() ? n : UINT64_MAX;  // too long for a number: over every limit
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
      }
    }
  }
  // Both framings at once: which one a proxy in front went by is unknown.
  if (length && transfer_encoding) return {.status = 400};
  if (transfer_encoding) {
    // Only a body in chunks ends where the head says: chunked must come
    // last, and once. Any other coding is one this server does not decode;
    // waiting for such a body would hold a worker until the read deadline.
    const auto chunked = std::count(codings.begin(), codings.end(), "chunked");
    if (codings.back() != "chunked" || chunked != 1) return {.status = 400};
    if (codings.size() > 1) return {.status = 501};
    check.chunked = true;
  }
  if (!length && !transfer_encoding) {
    // The empty line is the head's last line.
    const size_t empty_line = head.size() - (head.ends_with("\r\n") ? 2 : 1);
    std::string rewritten(head.substr(0, empty_line));
    rewritten += "Content-Length: 0\r\n";
    rewritten += head.substr(empty_line);
    check.rewritten = std::move(rewritten);
  }
  return check;
}

HeaderGate::HeaderGate(Options options, Ready ready) : options_(options), ready_(std::move(ready)) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd_;
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);  // both made just above
  thread_ = std::jthread([this](std::stop_token stop) { Loop(std::move(stop)); });
}

HeaderGate::~HeaderGate() {
  Shutdown();
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

void HeaderGate::Admit(std::unique_ptr<Connection> conn) {
  {
    std::lock_guard lock{mu_};
    if (shutdown_) return;  // `conn` closes here
    admitted_.push_back(std::move(conn));
  }
  const uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof(one));  // a full counter wakes the loop as well
}

void HeaderGate::Shutdown() {
  std::vector<std::unique_ptr<Connection>> admitted;
  {
    std::lock_guard lock{mu_};
    shutdown_ = true;
    admitted.swap(admitted_);
  }
  thread_.request_stop();
  const uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof(one));
  if (thread_.joinable()) thread_.join();
}

size_t HeaderGate::waiting() const {
  std::lock_guard lock{mu_};
  return waiting_count_;
}

void HeaderGate::Loop(std::stop_token stop) {
  epoll_event events[128];
  while (!stop.stop_requested()) {
    const int timeout =
        by_deadline_.empty() ? 1000 : EpollMillis(by_deadline_.begin()->first - Connection::Clock::now());
    const int n = ::epoll_wait(epoll_fd_, events, std::size(events), timeout);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd_) {
        uint64_t count;
        (void)::read(wake_fd_, &count, sizeof(count));  // only resets the counter
        continue;
      }
      auto it = waiting_.find(fd);
      if (it == waiting_.end()) continue;
      Entry& e = *it->second;
      const size_t limit = e.draining ? 64 << 10 : std::max(options_.max_head_bytes + 1, e.want);
      if (e.conn->FillNow(limit) == Connection::Fill::kEnd) {
        Drop(fd);
        continue;
      }
      if (e.draining) {
        e.conn->Discard();
        continue;
      }
      Examine(fd);
    }
    TakeAdmitted();
    const auto now = Connection::Clock::now();
    while (!by_deadline_.empty() && by_deadline_.begin()->first <= now) Drop(by_deadline_.begin()->second);
  }
  while (!waiting_.empty()) Drop(waiting_.begin()->first);
}

void HeaderGate::TakeAdmitted() {
  std::vector<std::unique_ptr<Connection>> admitted;
  {
    std::lock_guard lock{mu_};
    admitted.swap(admitted_);
  }
  for (std::unique_ptr<Connection>& conn : admitted) {
    // Full: the connection that has waited longest makes room.
    while (!by_age_.empty() && waiting_.size() >= options_.max_waiting) Drop(by_age_.begin()->second);
    const int fd = conn->socket();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) continue;  // `conn` closes
    auto entry = std::make_unique<Entry>();
    entry->conn = std::move(conn);
    entry->seq = next_seq_++;
    entry->deadline = by_deadline_.emplace(Connection::Clock::now() + options_.idle_timeout, fd);
    by_age_.emplace(entry->seq, fd);
    waiting_.emplace(fd, std::move(entry));
    {
      std::lock_guard lock{mu_};
      waiting_count_ = waiting_.size();
    }
    // The bytes of a request sent right behind the last one may be here
    // already.
    Examine(fd);
  }
}

void HeaderGate::SetDeadline(Entry& e, Connection::Clock::time_point deadline) {
  const int fd = e.deadline->second;
  by_deadline_.erase(e.deadline);
  e.deadline = by_deadline_.emplace(deadline, fd);
}

int HeaderGate::TakeHead(Connection& conn) const {
  // Blank lines before a request line are ignored.
  while (conn.buffered().starts_with("\r\n") || conn.buffered().starts_with("\n")) {
    conn.ReplacePrefix(conn.buffered().starts_with('\n') ? 1 : 2, "");
  }
  const std::string_view view = conn.buffered();
  const size_t line_end = view.find('\n');
  if ((line_end == std::string_view::npos ? view.size() : line_end) > options_.max_line_bytes) return 414;
  const size_t end = HeadEnd(view);
  if (end == std::string_view::npos ? view.size() > options_.max_head_bytes : end > options_.max_head_bytes) {
    return 431;
  }
  if (end == std::string_view::npos) return -1;
  HeadCheck check = CheckRequestHead(view.substr(0, end));
  if (check.status != 0) return check.status;
  if (check.rewritten) conn.ReplacePrefix(end, *check.rewritten);
  return 0;
}

void HeaderGate::Examine(int fd) {
  Entry& e = *waiting_.at(fd);
  // The head was read and checked already; only the body's bytes are counted
  // until it is whole.
  if (e.want != 0 && e.conn->buffered().size() < e.want) return;
  const int verdict = TakeHead(*e.conn);
  if (e.conn->buffered().empty()) return;
  if (!e.started) {
    e.started = Connection::Clock::now();
    SetDeadline(e, *e.started + options_.header_timeout);
  }
  if (verdict < 0) return;
  if (verdict > 0) {
    Refuse(fd, verdict);
    return;
  }
  if (const int refused = AwaitBody(*e.conn, &e.want); refused != 0) {
    if (refused > 0) Refuse(fd, refused);
    return;
  }
  const Connection::Clock::time_point started = *e.started;
  std::unique_ptr<Connection> ready = std::move(e.conn);
  Drop(fd);  // only the entry: the connection has left it
  ready_(std::move(ready), started);
}

int HeaderGate::AwaitBody(const Connection& conn, size_t* want) const {
  *want = 0;
  if (!options_.awaited_body_limit) return 0;
  const std::string_view view = conn.buffered();
  const std::string_view target = RequestTarget(view);
  const size_t limit = options_.awaited_body_limit(target.substr(0, target.find('?')));
  if (limit == 0) return 0;
  const size_t end = HeadEnd(view);
  const HeadCheck check = CheckRequestHead(view.substr(0, end));
  // A body in chunks has no length to wait for here.
  if (check.chunked) return 411;
  // One over the limit is refused by the worker, from the head alone.
  if (check.length > limit || end + check.length <= view.size()) return 0;
  *want = end + check.length;
  return -1;
}

void HeaderGate::Refuse(int fd, int status) {
  Entry& e = *waiting_.at(fd);
  const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + std::string(ReasonFor(status)) +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // A few bytes into an empty send buffer: one send takes them all.
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  e.conn->Discard();
  e.draining = true;
  SetDeadline(e, Connection::Clock::now() + options_.linger);
}

void HeaderGate::Drop(int fd) {
  auto it = waiting_.find(fd);
  if (it == waiting_.end()) return;
  Entry& e = *it->second;
  by_deadline_.erase(e.deadline);
  by_age_.erase(e.seq);
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);  // fails only for a socket closed already
  waiting_.erase(it);  // closes the connection unless it was handed on
  std::lock_guard lock{mu_};
  waiting_count_ = waiting_.size();
}

}  // namespace ostrel::app
