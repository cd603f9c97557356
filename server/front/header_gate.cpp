#include "server/front/header_gate.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <utility>

#include <httplib.h>

#include "lib/runtime/text.h"

namespace ostrel::front {

struct HeaderGate::Entry {
  std::unique_ptr<Connection> conn;
  uint64_t seq = 0;
  std::optional<Connection::Clock::time_point> started;  // the first byte of the head
  std::multimap<Connection::Clock::time_point, int>::iterator deadline;
  bool draining = false;  // refused or closing: the rest is read and dropped until it closes
  size_t want = 0;        // head and body bytes awaited here before it is handed on; 0: the head only
  size_t counted = 0;     // of the gate's buffered bytes, this entry's
};

namespace {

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

// Visible characters and the bytes above ASCII, as a field value and a
// request target may hold them.
bool IsVisible(char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The path of a request target as the library takes it for routing: before
// any '#' and '?', percent-decoded by the library's own decoder.
std::string TargetPath(std::string_view target) {
  target = target.substr(0, target.find('#'));
  target = target.substr(0, target.find('?'));
  if (target.find('%') == std::string_view::npos) return std::string(target);
  return httplib::detail::decode_url(std::string(target), /*convert_plus_to_space=*/false);
}

// The comma-separated elements of a field value, blanks trimmed.
std::vector<std::string_view> ListElements(std::string_view value) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t comma = value.find(',');
    out.push_back(TrimBlanks(value.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

// `head` (whole and accepted) as the library must get it: "%" in values
// escaped, and "Content-Length: 0" added when `add_length`.
std::string RewriteHead(std::string_view head, bool add_length) {
  std::string out;
  out.reserve(head.size() + 32);
  size_t pos = head.find('\n') + 1;
  out.append(head.substr(0, pos));
  for (;;) {
    const size_t nl = head.find('\n', pos);
    const std::string_view line = head.substr(pos, nl + 1 - pos);  // with its CRLF
    pos = nl + 1;
    if (line == "\r\n") break;
    const size_t colon = line.find(':');
    out.append(line.substr(0, colon + 1));
    for (char c : line.substr(colon + 1)) {
      if (c == '%') {
        out += "%25";
      } else {
        out += c;
      }
    }
  }
  if (add_length) out += "Content-Length: 0\r\n";
  out += "\r\n";
  return out;
}

}  // namespace

bool LibraryReadsBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI";
}

HeadReading ReadRequestHead(std::string_view bytes, size_t max_line_bytes, size_t max_head_bytes) {
  const auto refuse = [](int status) {
    HeadReading r;
    r.status = status;
    return r;
  };
  const size_t line_end = bytes.find('\n');
  if ((line_end == std::string_view::npos ? bytes.size() : line_end) > max_line_bytes) return refuse(414);
  if (line_end == std::string_view::npos) return {};
  if (line_end == 0 || bytes[line_end - 1] != '\r') return refuse(400);

  // The request line: exactly "method SP target SP version".
  HeadReading r;
  const std::string_view request_line = bytes.substr(0, line_end - 1);
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return refuse(400);
  const std::string_view method = request_line.substr(0, sp1);
  const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = request_line.substr(sp2 + 1);
  if (!IsHttpToken(method) || target.empty() || !std::all_of(target.begin(), target.end(), IsVisible) ||
      (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return refuse(400);
  }

  bool host = false;
  bool authorization = false;
  bool escapes = false;  // a header value holds a '%'
  bool transfer_encoding = false;
  std::vector<std::string> codings;  // of every Transfer-Encoding line, in order
  std::optional<std::string_view> length;
  for (size_t pos = line_end + 1;;) {
    const size_t nl = bytes.find('\n', pos);
    if (nl == std::string_view::npos) {
      if (bytes.size() > max_head_bytes) return refuse(431);
      return {};
    }
    if (nl + 1 > max_head_bytes || nl - pos > max_line_bytes) return refuse(431);
    if (nl == pos || bytes[nl - 1] != '\r') return refuse(400);
    const std::string_view line = bytes.substr(pos, nl - 1 - pos);
    pos = nl + 1;
    if (line.empty()) {
      r.end = pos;
      break;
    }
    // A blank first is a folded continuation of the line before, or a name
    // the library would read with the blank.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsHttpToken(line.substr(0, colon))) return refuse(400);
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (!std::all_of(value.begin(), value.end(), [](char c) { return IsVisible(c) || IsBlank(c); })) {
      return refuse(400);
    }
    escapes = escapes || value.find('%') != std::string_view::npos;
    const std::string_view name = line.substr(0, colon);
    if (EqualFoldAscii(name, "host")) {
      if (host) return refuse(400);
      host = true;
    } else if (EqualFoldAscii(name, "authorization")) {
      // Which of two a check in front of this server went by is unknown.
      if (authorization) return refuse(400);
      authorization = true;
    } else if (EqualFoldAscii(name, "transfer-encoding")) {
      transfer_encoding = true;
      for (std::string_view coding : ListElements(value)) codings.push_back(AsciiLower(coding));
    } else if (EqualFoldAscii(name, "content-length")) {
      // One number; the same number again on another line is the same
      // length, any other difference leaves the body's end in doubt.
      std::string_view digits = value;
      while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          (length && *length != digits)) {
        return refuse(400);
      }
      length = digits;
      uint64_t n = 0;
      const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      r.frame.length = ec == std::errc() ? n : UINT64_MAX;  // too long for a number: over every limit
    }
  }
  // Both framings at once: which one a proxy in front went by is unknown.
  if (length && transfer_encoding) return refuse(400);
  if (transfer_encoding) {
    // Only a body in chunks ends where the head says: chunked must come
    // last, and once. Any other coding is one this server does not decode;
    // waiting for such a body would hold a worker until the read deadline.
    const auto chunked = std::count(codings.begin(), codings.end(), "chunked");
    if (codings.back() != "chunked" || chunked != 1 ||
        std::find(codings.begin(), codings.end(), "") != codings.end()) {
      return refuse(400);
    }
    if (codings.size() > 1) return refuse(501);
    r.frame.chunked = true;
  }
  const bool add_length = !length && !transfer_encoding && LibraryReadsBody(method);
  if (escapes || add_length) r.rewritten = RewriteHead(bytes.substr(0, r.end), add_length);
  r.status = 0;
  r.frame.head_bytes = r.rewritten ? r.rewritten->size() : r.end;
  r.frame.method = std::string(method);
  r.frame.path = TargetPath(target);
  return r;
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
    admitted_.push_back({std::move(conn), /*closing=*/false});
  }
  const uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof(one));  // a full counter wakes the loop as well
}

void HeaderGate::Close(std::unique_ptr<Connection> conn) {
  ::shutdown(conn->socket(), SHUT_WR);
  {
    std::lock_guard lock{mu_};
    if (shutdown_) return;  // `conn` closes here
    admitted_.push_back({std::move(conn), /*closing=*/true});
  }
  const uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof(one));
}

void HeaderGate::Shutdown() {
  std::vector<Admitted> admitted;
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
      const Connection::Fill fill = e.conn->FillNow(limit);
      if (e.draining) {
        if (fill == Connection::Fill::kEnd) {
          Drop(fd);
        } else {
          e.conn->Discard();
        }
        continue;
      }
      if (fill == Connection::Fill::kEnd) {
        // A peer that has half-closed after its request still gets the
        // answer; one that left a request unfinished gets nothing more.
        if (e.conn->buffered().empty()) {
          Drop(fd);
          continue;
        }
        e.conn->SetPeerClosed();
      }
      Recount(e);
      KeepWithinBudget();
      if (!waiting_.contains(fd)) continue;
      Examine(fd);
      if (fill == Connection::Fill::kEnd) Drop(fd);  // still waiting: it never will be whole
    }
    TakeAdmitted();
    const auto now = Connection::Clock::now();
    while (!by_deadline_.empty() && by_deadline_.begin()->first <= now) Drop(by_deadline_.begin()->second);
  }
  while (!waiting_.empty()) Drop(waiting_.begin()->first);
}

void HeaderGate::TakeAdmitted() {
  std::vector<Admitted> admitted;
  {
    std::lock_guard lock{mu_};
    admitted.swap(admitted_);
  }
  for (Admitted& a : admitted) {
    // Full: the connection that has waited longest makes room.
    while (!by_age_.empty() && waiting_.size() >= options_.max_waiting) Drop(by_age_.begin()->second);
    const int fd = a.conn->socket();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) continue;  // `conn` closes
    auto entry = std::make_unique<Entry>();
    entry->conn = std::move(a.conn);
    entry->seq = next_seq_++;
    entry->deadline = by_deadline_.emplace(Connection::Clock::now() + options_.idle_timeout, fd);
    by_age_.emplace(entry->seq, fd);
    Entry& e = *entry;
    waiting_.emplace(fd, std::move(entry));
    {
      std::lock_guard lock{mu_};
      waiting_count_ = waiting_.size();
    }
    if (a.closing) {
      Drain(e);
      continue;
    }
    Recount(e);
    KeepWithinBudget();
    // The bytes of a request sent right behind the last one may be here
    // already.
    if (waiting_.contains(fd)) Examine(fd);
  }
}

void HeaderGate::SetDeadline(Entry& e, Connection::Clock::time_point deadline) {
  const int fd = e.deadline->second;
  by_deadline_.erase(e.deadline);
  e.deadline = by_deadline_.emplace(deadline, fd);
}

void HeaderGate::Recount(Entry& e) {
  const size_t now = e.draining || !e.conn ? 0 : e.conn->buffered().size();
  buffered_bytes_ = buffered_bytes_ - e.counted + now;
  if (e.counted == 0 && now != 0) buffering_.emplace(e.seq, e.deadline->second);
  if (e.counted != 0 && now == 0) buffering_.erase(e.seq);
  e.counted = now;
}

void HeaderGate::KeepWithinBudget() {
  while (buffered_bytes_ > options_.max_buffered_bytes && !buffering_.empty()) Drop(buffering_.begin()->second);
}

int HeaderGate::TakeHead(Connection& conn) const {
  // Blank lines before a request line are ignored.
  while (conn.buffered().starts_with("\r\n") || conn.buffered().starts_with("\n")) {
    conn.ReplacePrefix(conn.buffered().starts_with('\n') ? 1 : 2, "");
  }
  HeadReading head = ReadRequestHead(conn.buffered(), options_.max_line_bytes, options_.max_head_bytes);
  if (head.status != 0) return head.status;
  if (head.rewritten) conn.ReplacePrefix(head.end, *head.rewritten);
  conn.BeginRequest(std::move(head.frame));
  return 0;
}

void HeaderGate::Examine(int fd) {
  Entry& e = *waiting_.at(fd);
  if (e.conn->HasRequest()) {
    // The head was read and taken already; only the body's bytes are
    // counted until it is whole.
    if (e.want != 0 && e.conn->buffered().size() < e.want) return;
  } else {
    const int verdict = TakeHead(*e.conn);
    Recount(e);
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
  }
  if (!e.started) {
    e.started = Connection::Clock::now();
    SetDeadline(e, *e.started + options_.header_timeout);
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
  const RequestFrame& frame = conn.frame();
  const size_t limit = options_.awaited_body_limit(frame.method, frame.path);
  if (limit == 0) return 0;
  // A body in chunks has no length to wait for here.
  if (frame.chunked) return 411;
  // One over the limit is refused by the worker, from the head alone.
  if (frame.length > limit || frame.head_bytes + frame.length <= conn.buffered().size()) return 0;
  *want = frame.head_bytes + frame.length;
  return -1;
}

void HeaderGate::Refuse(int fd, int status) {
  Entry& e = *waiting_.at(fd);
  const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + std::string(ReasonFor(status)) +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // A few bytes into an empty send buffer: one send takes them all.
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  Drain(e);
}

void HeaderGate::Drain(Entry& e) {
  e.conn->Discard();
  e.draining = true;
  Recount(e);
  SetDeadline(e, Connection::Clock::now() + options_.linger);
}

void HeaderGate::Drop(int fd) {
  auto it = waiting_.find(fd);
  if (it == waiting_.end()) return;
  Entry& e = *it->second;
  by_deadline_.erase(e.deadline);
  by_age_.erase(e.seq);
  if (e.counted != 0) {
    buffered_bytes_ -= e.counted;
    buffering_.erase(e.seq);
  }
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);  // fails only for a socket closed already
  waiting_.erase(it);  // closes the connection unless it was handed on
  std::lock_guard lock{mu_};
  waiting_count_ = waiting_.size();
}

}  // namespace ostrel::front
