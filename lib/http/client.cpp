#include "lib/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/runtime/gotext.h"
#include "lib/runtime/text.h"

namespace ostrel::http {
namespace internal {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// libcurl's process-wide set-up, done once on first use and never undone
// (other code may still run transfers while the process exits).
void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// A header value may hold visible characters, spaces and tabs, and bytes
// from 0x80 up; control characters (line breaks above all) would let a value
// smuggle extra header lines into the request.
bool IsHeaderValue(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// A received header line without its optional white space: spaces and tabs
// in front, and also the line's own CR and LF behind. Narrower than the
// runtime's TrimAsciiSpace on purpose: a vertical tab or form feed is part of
// the value, as the peer sent it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool IsTlsFailure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

// Longest single wait in the transfer loop. Context ends and deadlines wake
// it sooner; the cap only bounds the cost of a wake-up that never comes.
constexpr milliseconds kMaxPollWait{1000};

}  // namespace

// A multi handle and the easy handle of its last transfer. The easy handle
// is kept with it, reset for the next transfer: making one anew costs a
// transfer more than the reset (its state and buffers are allocated and
// cleared again).
struct CurlHandles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

// What a Client shares with its streams: the options and the idle handles,
// each multi holding the connection its last transfer left open.
struct ClientState {
  explicit ClientState(Client::Options o) : options(std::move(o)) {}
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;
  ~ClientState() {
    for (const CurlHandles& h : idle) {
      curl_easy_cleanup(h.easy);
      curl_multi_cleanup(h.multi);
    }
  }

  // The handles for one transfer, the easy one reset to its defaults; a
  // null member when libcurl cannot make it.
  CurlHandles Acquire() {
    std::optional<CurlHandles> kept;
    {
      std::lock_guard lock{mu};
      if (!idle.empty()) {
        kept = idle.back();
        idle.pop_back();
      }
    }
    if (kept) {
      curl_easy_reset(kept->easy);
      return *kept;
    }
    CurlHandles h{.multi = curl_multi_init(), .easy = curl_easy_init()};
    // One kept connection per handle, so the idle pool bounds the number of
    // idle connections.
    if (h.multi != nullptr) curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, 1L);
    return h;
  }

  // Takes back handles with no transfer attached. Those whose last transfer
  // did not complete are destroyed instead, which closes at once whatever
  // libcurl still holds of the abandoned connection (it may keep a closing
  // connection for a graceful shutdown that only progresses while the handle
  // is driven, and an idle handle is not).
  void Release(CurlHandles h, bool reusable) {
    if (reusable && h.multi != nullptr && h.easy != nullptr) {
      std::lock_guard lock{mu};
      if (static_cast<int>(idle.size()) < options.max_idle_connections) {
        idle.push_back(h);
        return;
      }
    }
    if (h.easy != nullptr) curl_easy_cleanup(h.easy);
    if (h.multi != nullptr) curl_multi_cleanup(h.multi);
  }

  const Client::Options options;
  std::mutex mu;
  std::vector<CurlHandles> idle;  // guarded by mu
};

// One exchange, driven on the caller's thread through its own multi handle:
// every wait is a curl_multi_poll that a Context ending interrupts with
// curl_multi_wakeup. Not thread-safe; the ResponseStream that owns it is
// used by one thread at a time.
class Transfer {
 public:
  Transfer(std::shared_ptr<ClientState> client, const Context& ctx)
      : client_(std::move(client)), options_(client_->options), ctx_(ctx) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { Close(); }

  // Sends the request and waits for the final status and headers.
  Status Open(const Request& request);

  int status() const { return status_; }
  const Headers& headers() const { return headers_; }

  // Makes body bytes available in pending_: true when there are some, false
  // at the end of the body.
  Result<bool> Fill(const Context& ctx);
  Result<std::string> Read(const Context& ctx);
  Result<std::string> ReadAtMost(const Context& ctx, size_t max_bytes);
  void Close();

 private:
  enum class Phase { kIdle, kRunning, kDone, kFailed };
  enum class Want { kHeaders, kBody };

  static size_t HeaderCallback(char* data, size_t size, size_t n, void* self);
  static size_t WriteCallback(char* data, size_t size, size_t n, void* self);
  void OnHeaderLine(std::string_view line);
  size_t OnBody(std::string_view data);

  Status Setup(const Request& request);
  // Runs the transfer until `want` is met, the transfer ends, a context ends
  // or a time limit runs out.
  void Pump(const Context* read_ctx, Want want);
  void Complete(CURLcode code);
  // Ends the transfer with `err`. Bytes already received are kept for the
  // reader unless `drop_pending`.
  void EndWith(Error err, bool drop_pending);
  // Detaches from libcurl; `reusable` when the transfer completed, so that
  // its connection may serve the next one.
  void ReleaseCurl(bool reusable = false);
  void WakeOnDone(const Context& ctx, DoneCallback& slot);

  Error Failure(const Sentinel& sentinel, std::string reason) const;
  Error CurlFailure(CURLcode code) const;
  Error TimeoutFailure(std::string reason) const { return Failure(kErrTimeout, std::move(reason)); }

  // Constant after Open().
  std::shared_ptr<ClientState> client_;
  const Client::Options& options_;  // lives in *client_
  Context ctx_;
  std::string prefix_;  // "POST https://host:port", leads every error text
  std::string host_;
  std::string request_body_;

  // libcurl handles, held while kRunning.
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  curl_slist* connect_to_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  Phase phase_ = Phase::kIdle;
  std::optional<Error> error_;  // set in kFailed

  // The answer.
  int status_ = 0;
  Headers headers_;
  std::vector<Headers::Field> block_;  // fields of the header block being received
  bool headers_done_ = false;
  std::string pending_;  // body bytes received and not yet read
  uint64_t body_bytes_ = 0;
  bool body_too_large_ = false;

  // Time limits.
  SteadyClock::time_point last_activity_{};
  std::optional<SteadyClock::time_point> overall_deadline_;

  // Last: released (and waited out) before the handles they wake.
  DoneCallback ctx_done_;
  DoneCallback read_done_;
};

Status Transfer::Open(const Request& request) {
  if (Status s = Setup(request); !s) return s;
  Pump(nullptr, Want::kHeaders);
  if (!headers_done_) {
    // Setup() succeeded, so the loop only stops early on a failure.
    return Fail(*error_);
  }
  return OkStatus();
}

Status Transfer::Setup(const Request& request) {
  GlobalInit();
  const std::string method = request.method;
  if (!IsHttpToken(method)) {
    return Fail(Error::FromSentinel(
        kErrInvalidRequest, "invalid request: malformed method " + Quote(method)));
  }

  // The URL, and the origin that error texts name.
  CURLU* url = curl_url();
  if (url == nullptr) return ostrel::Fail("http: out of memory");
  std::string scheme;
  std::string port;
  // libcurl reads the URL as a C string: a NUL inside would cut it short.
  const CURLUcode parsed = request.url.find('\0') != std::string::npos
                               ? CURLUE_MALFORMED_INPUT
                               : curl_url_set(url, CURLUPART_URL, request.url.c_str(), 0);
  if (parsed == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(url, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = part;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK) host_ = part;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(url, CURLUPART_PORT, &part, 0) == CURLUE_OK) port = part;
    curl_free(part);
  }
  curl_url_cleanup(url);
  if (parsed != CURLUE_OK) {
    return Fail(
        Error::FromSentinel(kErrInvalidRequest, method + ": invalid request: malformed URL (" +
                                                    std::string(curl_url_strerror(parsed)) + ")"));
  }
  prefix_ = method + " " + scheme + "://" + host_ + (port.empty() ? "" : ":" + port);
  if (scheme != "http" && scheme != "https") {
    return Fail(
        Failure(kErrInvalidRequest, "invalid request: unsupported scheme " + Quote(scheme)));
  }

  // Headers. curl adds some of its own unless told otherwise: an empty
  // "Name:" removes one, "Name;" sends a field with an empty value.
  bool has_content_type = false;
  bool has_expect = false;
  std::vector<std::string> lines;
  for (const Headers::Field& f : request.headers) {
    if (!IsHttpToken(f.name) || !IsHeaderValue(f.value)) {
      return Fail(
          Failure(kErrInvalidRequest, "invalid request: malformed header " + Quote(f.name)));
    }
    if (SameHeaderName(f.name, "Content-Length") || SameHeaderName(f.name, "Transfer-Encoding")) {
      continue;
    }
    has_content_type = has_content_type || SameHeaderName(f.name, "Content-Type");
    has_expect = has_expect || SameHeaderName(f.name, "Expect");
    lines.push_back(f.value.empty() ? f.name + ";" : f.name + ": " + f.value);
  }
  // No "Expect: 100-continue" round trip before large bodies, and no form
  // content type that the caller did not ask for.
  if (!has_expect) lines.emplace_back("Expect:");
  if (!has_content_type) lines.emplace_back("Content-Type:");

  const CurlHandles handles = client_->Acquire();
  easy_ = handles.easy;
  multi_ = handles.multi;
  if (easy_ == nullptr || multi_ == nullptr) {
    ReleaseCurl();
    return Fail(Error(prefix_ + ": libcurl initialisation failed"));
  }
  for (const std::string& line : lines) {
    curl_slist* next = curl_slist_append(header_list_, line.c_str());
    if (next == nullptr) {
      ReleaseCurl();
      return Fail(Error(prefix_ + ": out of memory"));
    }
    header_list_ = next;
  }

  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::HeaderCallback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::WriteCallback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  if (!options_.user_agent.empty())
    curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
  if (options_.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
  }
  // An empty proxy string turns proxies off, the environment's included.
  if (!options_.use_environment_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (options_.idle_connection_lifetime.count() > 0) {
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(options_.idle_connection_lifetime.count()));
  }
  if (!request.connect_to.empty()) {
    // "::host:port" maps every host and port of the URL to that address.
    connect_to_ = curl_slist_append(nullptr, ("::" + request.connect_to).c_str());
    if (connect_to_ == nullptr) {
      ReleaseCurl();
      return Fail(Error(prefix_ + ": out of memory"));
    }
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to_);
    curl_easy_setopt(e, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  }

  // Methods are case-sensitive: "POST" is libcurl's own POST, any other
  // name is sent as given.
  const bool always_body = method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && request.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method != "POST") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (method != "HEAD" && (always_body || !request.body.empty())) {
    request_body_ = request.body;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body_.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_body_.data());
  }

  if (CURLMcode mc = curl_multi_add_handle(multi_, easy_); mc != CURLM_OK) {
    ReleaseCurl();
    return Fail(Error(prefix_ + ": libcurl: " + curl_multi_strerror(mc)));
  }
  phase_ = Phase::kRunning;
  const SteadyClock::time_point start = SteadyClock::now();
  last_activity_ = start;
  if (options_.timeout.count() > 0) overall_deadline_ = start + options_.timeout;
  WakeOnDone(ctx_, ctx_done_);
  return OkStatus();
}

void Transfer::WakeOnDone(const Context& ctx, DoneCallback& slot) {
  CURLM* multi = multi_;
  slot = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
}

void Transfer::Pump(const Context* read_ctx, Want want) {
  if (read_ctx != nullptr) WakeOnDone(*read_ctx, read_done_);
  while (phase_ == Phase::kRunning) {
    std::optional<Error> ended = ctx_.Err();
    if (!ended && read_ctx != nullptr) ended = read_ctx->Err();
    if (ended) {
      EndWith(Wrap(*ended, prefix_), /*drop_pending=*/true);
      break;
    }

    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      EndWith(Error(prefix_ + ": libcurl: " + curl_multi_strerror(mc)), false);
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        Complete(msg->data.result);
        break;
      }
    }
    if (phase_ != Phase::kRunning) break;

    const SteadyClock::time_point now = SteadyClock::now();
    if (overall_deadline_ && now >= *overall_deadline_) {
      EndWith(TimeoutFailure("request timeout: exchange not complete after " +
                             FormatDuration(options_.timeout)),
              false);
      break;
    }
    const bool idle_limited = options_.idle_timeout.count() > 0;
    if (idle_limited && now - last_activity_ >= options_.idle_timeout) {
      EndWith(TimeoutFailure("idle timeout: no data received for " +
                             FormatDuration(options_.idle_timeout)),
              false);
      break;
    }
    if (want == Want::kHeaders ? headers_done_ : !pending_.empty()) break;

    SteadyClock::time_point wake = now + kMaxPollWait;
    if (overall_deadline_) wake = std::min(wake, *overall_deadline_);
    if (idle_limited) wake = std::min(wake, last_activity_ + options_.idle_timeout);
    // Rounded up, so the loop does not spin through the last millisecond.
    const auto wait = std::chrono::ceil<milliseconds>(wake - now);
    mc = curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<int64_t>(wait.count(), 1)),
                         nullptr);
    if (mc != CURLM_OK) {
      EndWith(Error(prefix_ + ": libcurl: " + curl_multi_strerror(mc)), false);
      break;
    }
  }
  read_done_.Reset();
}

void Transfer::Complete(CURLcode code) {
  if (code == CURLE_OK) {
    if (!headers_done_) {
      // An answer without a body: the last header block received is final.
      long status = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
      status_ = static_cast<int>(status);
      headers_ = Headers();
      for (Headers::Field& f : block_) headers_.Add(std::move(f.name), std::move(f.value));
      block_.clear();
      headers_done_ = true;
    }
    phase_ = Phase::kDone;
    ReleaseCurl(/*reusable=*/true);
    return;
  }
  EndWith(CurlFailure(code), false);
}

void Transfer::EndWith(Error err, bool drop_pending) {
  if (drop_pending) pending_.clear();
  error_ = std::move(err);
  phase_ = Phase::kFailed;
  ReleaseCurl();
}

void Transfer::ReleaseCurl(bool reusable) {
  // First: after these resets no callback can wake multi_ any more.
  ctx_done_.Reset();
  read_done_.Reset();
  if (easy_ != nullptr && multi_ != nullptr) curl_multi_remove_handle(multi_, easy_);
  if (easy_ != nullptr || multi_ != nullptr) {
    client_->Release(CurlHandles{.multi = multi_, .easy = easy_}, reusable);
    easy_ = nullptr;
    multi_ = nullptr;
  }
  curl_slist_free_all(header_list_);
  header_list_ = nullptr;
  curl_slist_free_all(connect_to_);
  connect_to_ = nullptr;
}

size_t Transfer::HeaderCallback(char* data, size_t size, size_t n, void* self) {
  static_cast<Transfer*>(self)->OnHeaderLine(std::string_view(data, size * n));
  return size * n;
}

size_t Transfer::WriteCallback(char* data, size_t size, size_t n, void* self) {
  return static_cast<Transfer*>(self)->OnBody(std::string_view(data, size * n));
}

void Transfer::OnHeaderLine(std::string_view line) {
  last_activity_ = SteadyClock::now();
  if (headers_done_) return;  // trailers after a chunked body
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {  // a new answer: interim, redirect or final
    block_.clear();
    status_ = 0;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), status_);
    }
    return;
  }
  if (line.empty()) {  // the end of a header block
    headers_ = Headers();
    for (const Headers::Field& f : block_) headers_.Add(f.name, f.value);
    if (status_ >= 100 && status_ < 200) return;  // 100 Continue and the like
    const bool followed = options_.follow_redirects && status_ >= 300 && status_ < 400 &&
                          status_ != 304 && headers_.Has("Location");
    if (!followed) headers_done_ = true;
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {  // obsolete line folding
    if (!block_.empty()) block_.back().value.append(" ").append(TrimSpace(line));
    return;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  block_.push_back(Headers::Field{std::string(line.substr(0, colon)),
                                  std::string(TrimSpace(line.substr(colon + 1)))});
}

size_t Transfer::OnBody(std::string_view data) {
  last_activity_ = SteadyClock::now();
  // Body bytes belong to the final answer only, so its headers are complete.
  headers_done_ = true;
  if (options_.max_body_bytes > 0 && body_bytes_ + data.size() > options_.max_body_bytes) {
    body_too_large_ = true;
    return CURL_WRITEFUNC_ERROR;
  }
  body_bytes_ += data.size();
  pending_.append(data);
  return data.size();
}

Result<bool> Transfer::Fill(const Context& ctx) {
  for (;;) {
    if (phase_ == Phase::kRunning || !pending_.empty()) {
      std::optional<Error> ended = ctx_.Err();
      if (!ended) ended = ctx.Err();
      if (ended) EndWith(Wrap(*ended, prefix_), /*drop_pending=*/true);
    }
    if (!pending_.empty()) return true;
    switch (phase_) {
      case Phase::kDone:
        return false;
      case Phase::kFailed:
        return Fail(*error_);
      case Phase::kIdle:
        return Fail(Error("http: stream not open"));
      case Phase::kRunning:
        Pump(&ctx, Want::kBody);
        break;
    }
  }
}

Result<std::string> Transfer::Read(const Context& ctx) {
  Result<bool> more = Fill(ctx);
  if (!more) return Fail(more.error());
  return std::exchange(pending_, std::string());
}

Result<std::string> Transfer::ReadAtMost(const Context& ctx, size_t max_bytes) {
  std::string out;
  while (out.size() < max_bytes) {
    Result<bool> more = Fill(ctx);
    if (!more) return Fail(more.error());
    if (!*more) break;
    const size_t take = std::min(max_bytes - out.size(), pending_.size());
    if (out.empty() && take == pending_.size()) {
      out = std::exchange(pending_, std::string());
    } else {
      out.append(pending_, 0, take);
      pending_.erase(0, take);
    }
  }
  return out;
}

void Transfer::Close() {
  if (phase_ == Phase::kDone && pending_.empty()) return;
  if (phase_ == Phase::kRunning || phase_ == Phase::kDone) {
    error_ = Error(prefix_ + ": stream closed before the end of the body");
  }
  if (phase_ != Phase::kIdle) phase_ = Phase::kFailed;
  pending_.clear();
  ReleaseCurl();
}

Error Transfer::Failure(const Sentinel& sentinel, std::string reason) const {
  return Wrap(Error::FromSentinel(sentinel, std::move(reason)), prefix_);
}

Error Transfer::CurlFailure(CURLcode code) const {
  long os_errno = 0;
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
  std::string text = error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();

  const Sentinel* sentinel = &kErrTransport;
  std::string reason;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      sentinel = &kErrConnect;
      reason = "lookup " + host_ + ": no such host";
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
      sentinel = &kErrConnect;
      reason = "lookup proxy: no such host";
      break;
    case CURLE_COULDNT_CONNECT:
      sentinel = &kErrConnect;
      reason = "connect: " + (os_errno != 0 ? ErrnoText(static_cast<int>(os_errno))
                                            : std::string("connection failed"));
      break;
    case CURLE_OPERATION_TIMEDOUT: {
      // The only libcurl time limit set is the connect timeout.
      sentinel = &kErrTimeout;
      reason = "connect timeout: no connection within " + FormatDuration(options_.connect_timeout);
      break;
    }
    case CURLE_PEER_FAILED_VERIFICATION:
      sentinel = &kErrTls;
      reason = "tls: certificate verification failed";
      break;
    case CURLE_RECV_ERROR:
      reason = os_errno == ECONNRESET ? "read: connection reset by peer" : "read failed";
      break;
    case CURLE_SEND_ERROR:
      reason = os_errno == ECONNRESET ? "write: connection reset by peer"
               : os_errno == EPIPE    ? "write: broken pipe"
                                      : "write failed";
      break;
    case CURLE_GOT_NOTHING:
      reason = "EOF: the server closed the connection without answering";
      break;
    case CURLE_PARTIAL_FILE:
      reason = "unexpected EOF: the connection closed before the end of the body";
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      reason = "stopped after " + std::to_string(options_.max_redirects) + " redirects";
      break;
    case CURLE_WRITE_ERROR:
      if (body_too_large_) {
        return Failure(kErrBodyTooLarge, "response body exceeds " +
                                             std::to_string(options_.max_body_bytes) + " bytes");
      }
      reason = "body write failed";
      break;
    default:
      if (IsTlsFailure(code)) {
        sentinel = &kErrTls;
        reason = "tls handshake failed";
      } else {
        reason = "transfer failed";
      }
      break;
  }
  reason += " (curl " + std::to_string(static_cast<int>(code)) + ": " + text + ")";
  Error inner = Error::FromSentinel(*sentinel, reason);
  return Error::WithDetail(
      prefix_ + ": " + reason,
      std::make_shared<CurlErrorDetail>(static_cast<int>(code), static_cast<int>(os_errno)),
      &inner);
}

}  // namespace internal

// ResponseStream

ResponseStream::ResponseStream(std::unique_ptr<internal::Transfer> transfer)
    : transfer_(std::move(transfer)) {}
ResponseStream::ResponseStream(ResponseStream&& other) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&& other) noexcept = default;
ResponseStream::~ResponseStream() = default;

int ResponseStream::status() const { return transfer_ ? transfer_->status() : 0; }

const Headers& ResponseStream::headers() const {
  static const Headers* const kNone = new Headers();
  return transfer_ ? transfer_->headers() : *kNone;
}

Result<std::string> ResponseStream::Read(const Context& ctx) {
  if (!transfer_) return Fail("http: read from a moved-from stream");
  return transfer_->Read(ctx);
}

Result<std::string> ResponseStream::ReadAll(const Context& ctx) {
  if (!transfer_) return Fail("http: read from a moved-from stream");
  return transfer_->ReadAtMost(ctx, std::string::npos);
}

Result<std::string> ResponseStream::ReadAtMost(const Context& ctx, size_t max_bytes) {
  if (!transfer_) return Fail("http: read from a moved-from stream");
  return transfer_->ReadAtMost(ctx, max_bytes);
}

void ResponseStream::Close() {
  if (transfer_) transfer_->Close();
}

void ResponseStream::Finish(const Context& ctx, std::chrono::nanoseconds bound, size_t max_bytes) {
  if (!transfer_) return;
  auto [bounded, cancel] = WithTimeout(ctx, bound);
  // Ended, failed or cut: Close keeps the connection of a body read to its
  // end and abandons any other.
  (void)transfer_->ReadAtMost(bounded, max_bytes);
  transfer_->Close();
}

// Client

Client::Client(Options options)
    : state_(std::make_shared<internal::ClientState>(std::move(options))) {
  internal::GlobalInit();
}

Client::~Client() = default;

const Client::Options& Client::options() const { return state_->options; }

Result<ResponseStream> Client::Stream(const Context& ctx, const Request& request) {
  auto transfer = std::make_unique<internal::Transfer>(state_, ctx);
  if (Status s = transfer->Open(request); !s) return Fail(s.error());
  return ResponseStream(std::move(transfer));
}

Result<Response> Client::Do(const Context& ctx, const Request& request) {
  Result<ResponseStream> stream = Stream(ctx, request);
  if (!stream) return Fail(stream.error());
  Response response;
  response.status = stream->status();
  response.headers = stream->headers();
  Result<std::string> body = stream->ReadAll(ctx);
  if (!body) return Fail(body.error());
  response.body = std::move(*body);
  return response;
}

}  // namespace ostrel::http
