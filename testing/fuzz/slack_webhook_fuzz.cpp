// Slack Events API requests. A body signed with the account's secret and a
// fresh timestamp is answered 200, 400, 413 or (an event it decoded, which
// this adapter has no dispatcher to take) 503; the same body under any
// other headers is refused with 401 (or 413); a callback that reaches the
// dispatcher gives envelopes of the account. The helpers that read message
// ids, split long texts and read timestamps keep their promises on any text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/runtime/utf8.h"
#include "server/channel/slack/adapter.h"
#include "testing/fakes/slack/signature.h"
#include "testing/fuzz/fuzz_support.h"

namespace slack = ostrel::channel::slack;
using ostrel::fuzz::Check;

namespace {

constexpr std::string_view kSecret = "fuzz-signing-secret";

slack::Adapter& WebhookAdapter() {
  static slack::Adapter* adapter = [] {
    ostrel::channel::Account account;
    account.id = "slack:fuzz";
    account.channel_type = "slack";
    account.bot_token = "xoxb-fuzz-token";
    account.webhook_secret = std::string(kSecret);
    slack::AdapterOptions options;
    // Every API call the dispatcher makes (sender names, the reaction)
    // fails at once on a closed loopback port.
    options.api.base_url = "http://127.0.0.1:1";
    options.api.timeout = std::chrono::seconds(2);
    return new slack::Adapter(account, nullptr, nullptr, ostrel::log::Default(), options);
  }();
  return *adapter;
}

std::string Sign(std::string_view timestamp, std::string_view body) {
  return ostrel::testing::SlackSignature(kSecret, timestamp, body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::QuietLogs();
  const std::string body(reinterpret_cast<const char*>(data), size);
  // What the adapter reads as a view, it gets in a block of its exact size.
  const ostrel::fuzz::ExactText exact(data, size);
  const std::string_view view = exact;
  slack::Adapter& adapter = WebhookAdapter();

  const std::string now = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const slack::WebhookReply signed_reply = adapter.ServeWebhook(now, Sign(now, body), view);
  // 503 for an event it decoded: this adapter has no dispatcher to take it.
  Check(signed_reply.status == 200 || signed_reply.status == 400 || signed_reply.status == 413 ||
        signed_reply.status == 503);
  Check(signed_reply.status == 200 || signed_reply.body.empty());

  // The input's first two lines as the two headers, the rest as the body:
  // a signature the fuzzer makes up never passes.
  {
    const size_t nl1 = body.find('\n');
    const size_t nl2 = nl1 == std::string::npos ? std::string::npos : body.find('\n', nl1 + 1);
    if (nl2 != std::string::npos) {
      const std::string timestamp = body.substr(0, nl1);
      const std::string signature = body.substr(nl1 + 1, nl2 - nl1 - 1);
      const std::string rest = body.substr(nl2 + 1);
      const ostrel::fuzz::ExactText exact_timestamp(timestamp), exact_signature(signature), exact_rest(rest);
      const slack::WebhookReply reply =
          adapter.ServeWebhook(exact_timestamp.view(), exact_signature.view(), exact_rest.view());
      Check(reply.status == 401 || reply.status == 413 || signature == Sign(timestamp, rest));
    }
    const int unsigned_status = adapter.ServeWebhook(std::nullopt, std::nullopt, view).status;
    Check(unsigned_status == 401 || unsigned_status == 413);
  }

  // The dispatcher's side of a queued callback.
  size_t envelopes = 0;
  adapter.ProcessEventForTest(ostrel::Context::Background(), body,
                              [&](const ostrel::Context&, const ostrel::channel::Envelope& e) {
                                Check(e.account_id == "slack:fuzz" && e.channel_name == "slack:fuzz");
                                ++envelopes;
                                return ostrel::OkStatus();
                              });
  Check(envelopes <= 1);

  if (std::optional<std::pair<std::string, std::string>> id = slack::ParseMessageID(view)) {
    Check(!id->first.empty() && !id->second.empty());
  }
  const size_t limit = 4 + (size > 0 ? data[0] % 64 : 0);
  size_t kept = 0;
  for (const std::string& part : slack::SplitMessage(view, limit)) {
    Check(part.size() <= limit);
    if (ostrel::utf8::Valid(body)) Check(ostrel::utf8::Valid(part));
    kept += part.size();
  }
  Check(kept <= body.size());
  (void)slack::ParseSlackTimestamp(view, std::chrono::system_clock::now());
  return 0;
}
