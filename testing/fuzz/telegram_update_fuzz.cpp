// Telegram webhook bodies. The webhook answers 200, 400, 413 or (for an
// update it decoded, since this adapter has no dispatcher to take it) 503,
// and nothing else, whatever the body; an update that decodes has every entity slice
// inside its text, callback data either names an approval press with an id
// or nothing, and a sender re-encodes to the same sender.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/channel/telegram/adapter.h"
#include "server/channel/telegram/api/types.h"
#include "testing/fuzz/fuzz_support.h"

namespace tg = ostrel::channel::telegram;
using ostrel::fuzz::Check;

namespace {

constexpr std::string_view kSecret = "fuzz-webhook-secret";

tg::Adapter& WebhookAdapter() {
  static tg::Adapter* adapter = [] {
    ostrel::channel::Account account;
    account.id = "telegram:fuzz";
    account.channel_type = "telegram";
    account.bot_token = "123456:fuzz-token";
    account.webhook_secret = std::string(kSecret);
    return new tg::Adapter(account, tg::ChannelSettings{}, nullptr, nullptr, ostrel::log::Default());
  }();
  return *adapter;
}

void CheckUser(const tg::api::User& user) {
  ostrel::Result<tg::api::User> again = tg::api::DecodeUser(nlohmann::json::parse(tg::api::ToJson(user).dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace)));
  Check(again.has_value());
  Check(again->id == user.id && again->is_bot == user.is_bot);
}

void CheckMessage(const tg::api::Message& m) {
  for (const auto* entities : {&m.entities, &m.caption_entities}) {
    const std::string& text = entities == &m.entities ? m.text : m.caption;
    for (const tg::api::MessageEntity& e : *entities) {
      const std::optional<std::string> slice = tg::Utf16Slice(text, e.offset, e.length);
      if (slice) Check(slice->size() <= text.size() && text.find(*slice) != std::string::npos);
    }
  }
  if (m.from) CheckUser(*m.from);
  if (m.reply_to_message) CheckMessage(*m.reply_to_message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::QuietLogs();
  const ostrel::fuzz::ExactText exact(data, size);
  const std::string_view body = exact;

  const int status = WebhookAdapter().ServeWebhook(kSecret, body);
  Check(status == 200 || status == 400 || status == 413 || status == 503);
  Check(WebhookAdapter().ServeWebhook(std::string_view("wrong"), body) == 401);

  const nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return 0;
  ostrel::Result<tg::api::Update> update = tg::api::DecodeUpdate(j);
  if (!update) return 0;
  for (const auto* m : {&update->message, &update->edited_message, &update->channel_post}) {
    if (*m) CheckMessage(**m);
  }
  if (update->callback_query) {
    const tg::api::CallbackQuery& q = *update->callback_query;
    if (q.message) CheckMessage(*q.message);
    if (std::optional<tg::EscalationPress> press = tg::ParseEscalationCallback(q.data)) {
      Check(!press->escalation_id.empty());
      Check(press->decision == "approved" || press->decision == "denied");
    }
  }
  return 0;
}
