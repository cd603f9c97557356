/*
 * Answers the two Brave search routes with canned or queued JSON. Each route passes its own stock
 * body to Handle, which copies the request into a BraveRequest, decides on a 401 and leaves the
 * choice of reply to Answer from JsonApiFake. ErrorReply builds the error bodies, both for that
 * 401 and for tests to queue.
 */
#include "testing/fakes/brave/fake_brave.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

namespace ostrel::testing {

using json = nlohmann::json;

FakeBrave::FakeBrave(Options options) : JsonApiFake(std::move(options)) {
  server().Get("/res/v1/llm/context", [this](const httplib::Request& req, httplib::Response& res) {
    Handle(req, res, LLMContextBody());
  });
  server().Get("/res/v1/web/search", [this](const httplib::Request& req, httplib::Response& res) {
    Handle(req, res, WebBody());
  });
}

void FakeBrave::Handle(const httplib::Request& req, httplib::Response& res, const std::string& stock) {
  BraveRequest rec{.path = req.path};
  // The maps hold one value per name, so the last of a repeated parameter or header wins.
  for (const auto& [k, v] : req.params) rec.params[k] = v;
  for (const auto& [k, v] : req.headers) rec.headers[k] = v;
  std::optional<Reply> refusal;
  // A missing token reads as "" and so fails against a non-empty key.
  if (!options().api_key.empty() && req.get_header_value("X-Subscription-Token") != options().api_key) {
    refusal = ErrorReply(401, "SUBSCRIPTION_TOKEN_INVALID", "The provided subscription token is invalid.");
  }
  Answer(std::move(rec), std::move(refusal), {.status = 200, .body = stock}, res);
}

std::string FakeBrave::LLMContextBody() {
  // json sorts its keys, so the text does not follow the order written here. The hits differ on
  // purpose of coverage: only the first has "age" and "relevance", only the second "extra_data".
  return json{{"query", {{"original", "q"}}},
              {"summary", "Stock summary."},
              {"results",
               {{{"title", "First"}, {"url", "https://Docs.Example.org:8443/a"}, {"snippet", "one"},
                 {"content", "full one"}, {"age", "3 days ago"}, {"relevance", 0.87}},
                {{"title", "Second"}, {"url", "https://b.example.com/"}, {"snippet", "two"},
                 {"content", "full two"}, {"extra_data", {{"x", 1}}}}}}}
      .dump();
}

std::string FakeBrave::WebBody() {
  // One "page_age" is relative and the other a timestamp, and only the first hit has "meta_url".
  return json{{"query", {{"original", "q"}, {"show_strict_warning", false}}},
              {"web",
               {{"type", "search"},
                {"family_friendly", true},
                {"results",
                 {{{"title", "Web one"}, {"url", "https://www.one.com/x"}, {"description", "d1"},
                   {"page_age", "2 weeks ago"}, {"meta_url", {{"hostname", "www.one.com"}}}},
                  {{"title", "Web two"}, {"url", "https://two.org/y"}, {"description", "d2"},
                   {"page_age", "2024-05-01T10:00:00"}}}}}},
              {"news", {{"type", "news"}, {"results", json::array()}}}}
      .dump();
}

FakeBrave::Reply FakeBrave::ErrorReply(int status, std::string code, std::string detail) {
  // "status" is always present, so ErrorReply(500, "", "") gives
  // {"error":{"status":500},"type":"ErrorResponse"}.
  json err{{"status", status}};
  if (!code.empty()) err["code"] = code;
  if (!detail.empty()) err["detail"] = detail;
  return {.status = status, .body = json{{"type", "ErrorResponse"}, {"error", err}}.dump()};
}

}  // namespace ostrel::testing
