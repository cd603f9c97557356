/*
 * Serves one search route on the server it inherits: the handler copies the request's parameters
 * and headers, decides whether the key is refused, and leaves recording and the choice of reply to
 * Answer.
 */
#include "testing/fakes/google/fake_google.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

namespace ostrel::testing {

using json = nlohmann::json;

FakeGoogle::FakeGoogle(Options options) : JsonApiFake(std::move(options)) {
  server().Get("/customsearch/v1", [this](const httplib::Request& req, httplib::Response& res) {
    GoogleRequest rec;
    // A repeated parameter keeps only its last value, since rec.params is a plain map.
    for (const auto& [k, v] : req.params) rec.params[k] = v;
    // Names in rec.headers are case sensitive, so look a header up as the client spelled it.
    for (const auto& [k, v] : req.headers) rec.headers[k] = v;
    std::optional<Reply> refusal;
    // this-> is needed: the constructor's parameter options hides the member function of that
    // name.
    const std::string& key = this->options().api_key;
    if (!key.empty() && req.get_param_value("key") != key) {
      refusal = Reply{.status = 400,
                      .body = ErrorBody(400, "API key not valid. Please pass a valid API key.", "keyInvalid")};
    }
    Answer(std::move(rec), std::move(refusal), {.status = 200, .body = StockBody()}, res);
  });
}

// The first item gives a client markup, entities, stray whitespace and an unparsable date beside a
// valid one; the second has no pagemap, so no date.
std::string FakeGoogle::StockBody() {
  return json{{"kind", "customsearch#search"},
              {"searchInformation", {{"searchTime", 0.2}, {"totalResults", "2"}}},
              {"items",
               {{{"kind", "customsearch#result"},
                 {"title", "Tom &amp; <b>Jerry</b>"},
                 {"link", "https://one.com/a"},
                 {"displayLink", "one.com"},
                 {"snippet", " A&nbsp;show<br>about\ncats "},
                 {"pagemap",
                  {{"metatags",
                    {{{"og:updated_time", "not a date"},
                      {"datePublished", "2024-05-01T10:00:00Z"}}}}}}},
                {{"title", "Second"},
                 {"link", "https://two.org/"},
                 {"displayLink", "two.org"},
                 {"snippet", "two"}}}}}
      .dump();
}

std::string FakeGoogle::ErrorBody(int code, std::string message, std::string reason) {
  json err{{"code", code}, {"message", message}, {"status", "ERROR"}};
  if (!reason.empty()) {
    err["errors"] = json::array({{{"message", message}, {"domain", "global"}, {"reason", reason}}});
  }
  return json{{"error", err}}.dump();
}

}  // namespace ostrel::testing
