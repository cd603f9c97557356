/*
 * Turns a search request into one chat completion call and the JSON answer back into a search
 * response. Search picks model and token limit by depth, builds the body and sends it through
 * core_, which repeats failed attempts and keeps the health record. Classify turns an HTTP failure
 * into an error for each attempt. Once an answer has parsed, its members are read with helpers
 * that throw DecodeError on a wrong type, which Search turns into a failed result. EstimateCost
 * then prices the reported tokens.
 */
#include "server/search/engine/perplexity.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "lib/runtime/json.h"

namespace ostrel::search::engine {
namespace {

using json = nlohmann::json;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kInstruction =
    "You are a helpful search assistant. Provide accurate, well-cited answers based on current "
    "web information. Be concise but comprehensive.";

// A token count; 0 when absent or null.
int Count(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return 0;
  // A fraction such as 1.5 or a negative number falls through to the throw and fails the search,
  // so no false count reaches the cost estimate.
  if (std::optional<int> n = ::ostrel::json::WholeNumber<int>(*it); n && *n >= 0) return *n;
  throw DecodeError("\"" + std::string(key) + "\" is not a token count");
}

}  // namespace

// core_ is declared before api_key_ and so is initialised first: it must get its copy of the key
// before the move empties the parameter.
Perplexity::Perplexity(std::string api_key, log::Logger logger, ClientOptions options)
    : core_(std::string(kEnginePerplexity), api_key, std::move(logger), std::move(options)),
      api_key_(std::move(api_key)) {}

EngineCapabilities Perplexity::Capabilities() const {
  return {.supports_summary = true,
          .supports_full_content = false,
          .supports_recency = true,
          .supports_deep_search = true,
          .supports_domain_limit = false,
          .max_results = 10};
}

// Models not named here, "sonar" among them, cost 1 dollar per million either way. For
// "sonar-pro", 1200 prompt and 300 completion tokens give 0.0036 + 0.0045 = 0.0081 dollars. The
// prices are doubles, so neither product is an integer division.
double Perplexity::EstimateCost(std::string_view model, int prompt_tokens, int completion_tokens) {
  double in = 1, out = 1;
  if (model == "sonar-pro" || model == "sonar-reasoning-pro") {
    in = 3;
    out = 15;
  } else if (model == "sonar-reasoning") {
    out = 5;
  } else if (model == "sonar-deep-research") {
    in = 2;
    out = 8;
  }
  return prompt_tokens * in / 1'000'000 + completion_tokens * out / 1'000'000;
}

Error Perplexity::Classify(int status, const std::string& body) {
  std::string message;
  // A body that doesn't parse becomes a JSON null, which fails the object test below and leaves
  // the message empty.
  const json j = core_.ParseAnswer(body).value_or(nullptr);
  if (j.is_object()) {
    if (auto e = j.find("error"); e != j.end() && e->is_object()) message = LenientString(*e, "message");
  }
  // Without a provider message the raw body is the only hint at what was wrong, so it goes into
  // the text: "oops" gives "bad request - oops".
  if (status == 400 && message.empty()) {
    return BadRequest(std::string(kErrEngineUnavailable.text()) + ": bad request - " + body);
  }
  return core_.MapStatus(status, message);
}

Result<SearchResponse> Perplexity::Search(const Context& ctx, const SearchRequest& req) {
  // Taken before the first attempt, so the duration includes retries and the waits between them.
  const Steady::time_point start = Steady::now();
  if (req.query.empty()) return Fail(kErrEmptyQuery);

  const std::string model = req.search_depth == kDepthHigh ? "sonar-pro" : "sonar";
  // High depth gets "sonar-pro" and 2048 tokens, low "sonar" and 512, anything else "sonar" and
  // 1024.
  const int max_tokens = req.search_depth == kDepthLow ? 512 : req.search_depth == kDepthHigh ? 2048 : 1024;
  // ordered_json writes members in the order they are set here; the tests compare the body as
  // text.
  nlohmann::ordered_json body;
  body["model"] = model;
  body["messages"] = nlohmann::ordered_json::array(
      {{{"role", "system"}, {"content", kInstruction}}, {{"role", "user"}, {"content", req.query}}});
  body["max_tokens"] = max_tokens;
  body["temperature"] = 0.1;
  // Made an object at once, so that a request without filters sends {} and not null.
  nlohmann::ordered_json options = nlohmann::ordered_json::object();
  const std::string& r = req.recency;
  // Other values, such as "any", send no recency filter.
  if (r == kRecencyDay || r == kRecencyHour || r == kRecencyWeek || r == kRecencyMonth) {
    options["search_recency_filter"] = r;
  }
  // Both lists share one provider field, exclusions marked by a minus: allowed "a" and excluded
  // "c" become ["a", "-c"].
  std::vector<std::string> domains = req.domain_filter;
  for (const std::string& d : req.domain_exclude) domains.push_back("-" + d);
  if (!domains.empty()) options["search_domain_filter"] = domains;
  body["web_search_options"] = options;
  std::string payload;
  // dump throws if a string, such as the query, is not valid UTF-8.
  try {
    payload = body.dump();
  } catch (const std::exception& e) {
    return Fail(Wrap(Error(e.what()), "marshal request"));
  }

  http::Request request{.method = "POST", .url = core_.options().base_url + "/chat/completions",
                        .body = payload};
  request.headers.Set("Content-Type", "application/json");
  request.headers.Set("Authorization", "Bearer " + api_key_);
  const StatusClassifier classify = [this](int s, const std::string& b) { return Classify(s, b); };
  // Parsing is part of the attempt, so a body that isn't acceptable JSON comes back through the
  // same error path as an HTTP failure. Each attempt sends the same request again.
  Result<json> answer = core_.Attempts<json>(ctx, "retrying request", [&]() -> Result<json> {
    Result<std::string> text = core_.Exchange(ctx, request, "Perplexity API error response", classify);
    if (!text) return Fail(text.error());
    return core_.ParseAnswer(*text);
  });
  if (!answer) {
    // A search the caller gave up on says nothing about the provider.
    if (!ctx.Done()) core_.RecordError(answer.error());
    return Fail(answer.error());
  }
  core_.RecordSuccess();

  SearchResponse out;
  out.engine = std::string(kEnginePerplexity);
  out.query = req.query;
  // Declared outside the try block for the cost below; they stay 0 if the answer has no usage.
  int prompt = 0, completion = 0;
  try {
    // Only the first choice is read. Without choices the summary stays empty and the search still
    // succeeds.
    if (const json* choices = ArrayMember(*answer, "choices"); choices != nullptr && !choices->empty()) {
      const json& first = (*choices)[0];
      if (!first.is_object()) throw DecodeError("an element of \"choices\" is not an object");
      if (const json* m = ObjectMember(first, "message")) out.summary = StringMember(*m, "content");
    }
    for (const json* h : ObjectsOf(*answer, "search_results")) {
      SearchResult res{.title = StringMember(*h, "title"), .url = StringMember(*h, "url"),
                       .snippet = StringMember(*h, "snippet"), .score = 1.0};
      // Reads the URL before res is moved into the list.
      res.domain = ExtractHost(res.url);
      res.source = std::string(kEnginePerplexity);
      out.results.push_back(std::move(res));
    }
    // Must follow the results, whose titles it borrows: a citation takes the title of the first
    // result with exactly the same URL, or keeps none. Numbers start at 1, as in the "[1]" marks
    // of the answer text.
    if (const json* cs = ArrayMember(*answer, "citations")) {
      int index = 0;
      for (const json& c : *cs) {
        if (!c.is_string()) throw DecodeError("an element of \"citations\" is not a string");
        Citation cit{.index = ++index, .url = c.get<std::string>()};
        for (const SearchResult& res : out.results) {
          if (res.url == cit.url) {
            cit.title = res.title;
            break;
          }
        }
        out.citations.push_back(std::move(cit));
      }
    }
    if (const json* u = ObjectMember(*answer, "usage")) {
      prompt = Count(*u, "prompt_tokens");
      completion = Count(*u, "completion_tokens");
    }
  } catch (const DecodeError& e) {
    return Fail(Wrap(Error(e.what()), "parse response"));
  }
  // Stays one search call however many attempts it took.
  out.usage = {.input_tokens = prompt, .output_tokens = completion, .search_calls = 1,
               .est_cost_usd = EstimateCost(model, prompt, completion)};
  out.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
  return out;
}

}  // namespace ostrel::search::engine
