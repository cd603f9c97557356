// The account service's answers to the desktop. A loopback server answers
// the code exchange, the session refresh, the profile and the revocation
// with the input as the body; the input's first byte picks the status
// (mostly 200, else one of the refusals the client tells apart).
//
// Every call ends in a value or an error with both texts, without a throw;
// only a 200 gives a value; a profile always has an id; a refusal's body
// is quoted in whole UTF-8 sequences only.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "desktop/src/auth/plovan_client.h"
#include "lib/runtime/utf8.h"
#include "testing/fake_clock.h"
#include "testing/fuzz/fuzz_support.h"
#include "testing/fuzz/loopback_answer.h"

namespace auth = ostrel::desktop::auth;
using ostrel::fuzz::Check;
using ostrel::fuzz::LoopbackAnswer;

namespace {

constexpr int kStatuses[] = {200, 200, 200, 200, 200, 401, 404, 429, 500, 503};

void CheckError(const ostrel::desktop::error::AppError& error) {
  Check(!error.message().empty());
  Check(!error.user_message().empty());
  Check(ostrel::utf8::Valid(error.user_message()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ostrel::fuzz::QuietLogs();
  static const ostrel::testing::FakeClock* clock = new ostrel::testing::FakeClock();
  static const auth::PlovanClient* client = new auth::PlovanClient(
      auth::PlovanConfig{LoopbackAnswer::Get().Url()},
      auth::PlovanClientOptions{.timeout = std::chrono::seconds(5),
                                .connect_timeout = std::chrono::seconds(5),
                                .revoke_timeout = std::chrono::seconds(5),
                                .clock = clock});
  const int status = kStatuses[data[0] % std::size(kStatuses)];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  LoopbackAnswer::Get().Set(status, body);
  const ostrel::Context ctx = ostrel::Context::Background();

  auto exchanged = client->exchange_code(ctx, "fuzz-code", "fuzz-verifier");
  if (exchanged) {
    Check(status == 200);
    Check(!exchanged->second.id.empty());
  } else {
    CheckError(exchanged.error());
  }

  auto refreshed = client->refresh_token(ctx, "fuzz-refresh");
  if (refreshed) {
    Check(status == 200);
  } else {
    CheckError(refreshed.error());
  }

  auto profile = client->fetch_profile(ctx, "fuzz-access");
  if (profile) {
    Check(status == 200);
    Check(!profile->id.empty());
    (void)profile->to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } else {
    CheckError(profile.error());
  }

  client->revoke_session(ctx, "fuzz-access");

  const std::string cut = auth::cut_body(body);
  Check(cut.size() <= 200 && body.starts_with(cut));
  if (ostrel::utf8::Valid(body)) Check(ostrel::utf8::Valid(cut));
  return 0;
}
