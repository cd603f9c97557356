/*
 * Runs the persona and audience methods against a migrated PostgreSQL database and compares the
 * complete JSON answers. Calls go by method name through the handler, which writes to the store
 * and publishes on a bus. The tests then read the effects back from the tables, from a
 * subscription opened during set-up and from a log sink that keeps its records. Draining the
 * subscription empties it, so a test discards the events of its own preparation before it counts
 * those of the calls under test. The last test needs no database and checks the JSON object test
 * alone.
 */
#include "server/rpc/persona_methods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "lib/runtime/log.h"
#include "server/db/pg_fixture_test.h"
#include "server/events/event.h"
#include "server/persona/pgstore/pgstore.h"
#include "server/persona/resolver.h"
#include "testing/matchers.h"

namespace ostrel::rpc {
namespace {

using nlohmann::json;
using ::ostrel::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

// Stands for an id that no row created here has: lookups by it are expected to answer "not found",
// and an audit query filtered by it an empty list.
constexpr const char* kUnknownID = "00000000-0000-0000-0000-000000000000";

// Keeps every log record: its message and its fields as text.
class RecordingSink final : public log::Sink {
 public:
  // A copy that owns its strings, so a record can be examined after the logging call has returned.
  struct Record {
    std::string message;
    // Keyed by field name. If a record carried the same key twice, the later value would replace
    // the earlier one.
    std::map<std::string, std::string> fields;
  };
  // Builds the whole record before taking the lock, so the mutex is held just for the append.
  void Write(log::Level, std::string_view message, const log::Fields& fields) override {
    Record r{std::string(message), {}};
    for (const log::Field& f : fields) {
      // Field values are a variant, so the visitor brings each alternative to text: a string stays
      // as it is, a number 7 becomes "7".
      r.fields[f.key] = std::visit(
          [](const auto& v) -> std::string {
            // This has to be "if constexpr": std::to_string has no overload for a string, so the
            // other branch must be dropped at compile time for that alternative.
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) return v;
            else return std::to_string(v);
          },
          f.value);
    }
    std::lock_guard lock(mu_);
    records_.push_back(std::move(r));
  }
  // The last record with `message`, or one with an empty message.
  Record Find(std::string_view message) {
    // Returns a copy made under the lock, so the caller's record stays valid after a later Write
    // or Clear.
    std::lock_guard lock(mu_);
    // Searches from the newest record backwards. When one text was logged twice, as with two
    // failed audit writes in a test, the later one is found.
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
      if (it->message == message) return *it;
    }
    // The empty message is how a caller tells that nothing matched. Reading a field of this record
    // through operator[] then gives an empty string, not an error.
    return {};
  }
  // Forgets what was logged so far, so that a following Find cannot be satisfied by a record from
  // an earlier step.
  void Clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

 private:
  // Guards records_. Write, Find and Clear each take it, so none of them may call another while
  // holding it.
  std::mutex mu_;
  std::vector<Record> records_;
};

// Joins a real store, a real bus and the handler over a migrated database. Tests use the helpers
// below to call by method name and to read back the audit log and the events.
class PersonaMethodsTest : public db::MigratedPgTest {
 protected:
  // The base class has to run first, because the store is built on its connection pool.
  void SetUp() override {
    MigratedPgTest::SetUp();
    // A skip or a fatal failure in the base set-up does not end this function by itself. Without
    // the return the code below would go on to dereference the pool.
    if (IsSkipped() || HasFatalFailure()) return;
    // Installed before the handler gets its logger, so that the records of the calls made in a
    // test reach sink_.
    log::SetSink(sink_);
    store_ = std::make_unique<persona::pgstore::PgStore>(*pool_);
    handler_ = std::make_unique<PersonaRPCHandler>(*store_, &bus_, log::ForComponent("rpc"));
    // Subscribes before a test makes its first call, so no event of that test is published
    // unobserved. A new event type must be added to this list, or Events() will not return it.
    std::optional<events::Subscription> sub =
        bus_.Subscribe({events::kPersonaCreated, events::kPersonaUpdated, events::kPersonaSuspended,
                        events::kPersonaResumed, events::kPersonaRevoked, events::kIdentityLinked,
                        events::kIdentityUnlinked, events::kAudienceEnabled, events::kAudienceDisabled});
    // The optional is dereferenced on the next line, so an empty one has to stop the set-up here.
    ASSERT_TRUE(sub.has_value());
    sub_.emplace(std::move(*sub));
  }

  // The answer as JSON: the result, or {"code","message"}.
  json Call(std::string_view method, std::string_view params) {
    // Enters through the handler's dispatcher instead of List, Get and the others, so the mapping
    // from method name to method is exercised too.
    Reply r = handler_->Call(ctx_, method, params);
    // Failures become an ordinary object, which lets a test compare them with Failure() in the
    // same way as it compares a result.
    if (!r.ok()) return json{{"code", r.code}, {"message", r.message}};
    // Encodes and parses again, so the comparison is made on what the reply looks like as JSON
    // text. A reply without a result becomes JSON null.
    return json::parse(Encode(r.result.value_or(nullptr)));
  }
  // Must keep the same two keys as the failure branch of Call, since the tests compare the two
  // objects whole.
  static json Failure(int code, std::string message) { return json{{"code", code}, {"message", message}}; }

  // Adds a persona that is expected to be accepted and returns its id. A refusal is recorded as a
  // test failure and gives an empty id; fatal assertions cannot be used in a function that returns
  // a value.
  std::string Add(const json& params) {
    json r = Call("persona.add", params.dump());
    EXPECT_TRUE(r.contains("id")) << params.dump() << ": " << r.dump();
    return r.value("id", "");
  }
  // An operator with the required fields and nothing else, active from the start. Account and
  // sender together must differ between calls within a test, or the add is refused as a duplicate
  // identity.
  std::string Operator(const std::string& account, const std::string& sender) {
    return Add({{"tier", "operator"},
                {"display_name", "op " + sender},
                {"channel_type", "telegram"},
                {"account_id", account},
                {"sender_id", sender}});
  }

  // The newest audit entry as {persona_id, action, actor, details}.
  json LastAudit() {
    // Reads the table directly, so the check does not depend on persona.audit. The order is by
    // created_at, which means that a test has to call this before the next audited change.
    return json::parse(Value(
        "SELECT json_build_object('persona_id', persona_id, 'action', action, 'actor', actor, 'details', details)"
        " FROM persona_audit_log ORDER BY created_at DESC LIMIT 1"));
  }
  // The events published since the last call, as {type, payload}.
  std::vector<json> Events() {
    // Takes what is already queued and stops at the first empty receive, without waiting. Events
    // come out in the order in which they were published, and a second call in a row returns none.
    std::vector<json> out;
    while (std::optional<events::Event> e = sub_->TryReceive()) {
      // Goes through text to obtain this test's json type, so objects compare by content and not
      // by key order.
      json j = json::parse(events::ToJson(*e).dump());
      out.push_back(json{{"type", j["type"]}, {"payload", j["payload"]}});
      // These changes belong to no session or run, so neither key may appear in the event, not
      // even with an empty value.
      EXPECT_FALSE(j.contains("session_id") || j.contains("run_id")) << j.dump();
    }
    return out;
  }

  // Shared because the logging side is handed the same sink in SetUp while the test keeps reading
  // from it.
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  // Members are destroyed in reverse order of declaration. The bus and the store stand before the
  // handler because the handler keeps references to them and must go first.
  events::Bus bus_;
  std::optional<events::Subscription> sub_;
  std::unique_ptr<persona::pgstore::PgStore> store_;
  std::unique_ptr<PersonaRPCHandler> handler_;
};

// Pins both the text and the order of the parameter checks. Many rows break several rules at once
// and name the one that must be reported: a list with a bad tier and a bad status answers about
// the tier, and audience.enable without an account answers about the account although its
// memory_access is wrong as well.
TEST_F(PersonaMethodsTest, ParamsAreCheckedInOrderBeforeTheStore) {
  struct Case {
    // "params" is raw text, not a json value, so that a row can also send an empty string or
    // something other than an object.
    std::string method, params, message;
  };
  // Similar inputs differ by method. Empty text cannot be decoded by persona.add, while "null"
  // decodes to an object without fields and fails on the tier. A malformed expiry gives "invalid
  // params" in persona.add but a text of its own in persona.update, where the value may also be
  // the word "null" or empty.
  const Case cases[] = {
      // Absent params: only-id methods answer the missing id, list and audit
      // use their defaults (below), the rest cannot decode.
      {"persona.get", "", "id is required"},
      {"persona.get", "[1]", "id is required"},
      {"persona.suspend", "", "id is required"},
      {"persona.resume", R"({"id":""})", "id is required"},
      {"persona.revoke", R"({"id":7})", "id is required"},
      {"persona.links", "", "id is required"},
      {"persona.add", "", "invalid params"},
      {"persona.update", "", "invalid params"},
      {"persona.resolve", "", "invalid params"},
      {"persona.link", "", "invalid params"},
      {"persona.unlink", "", "invalid params"},
      {"audience.enable", "", "invalid params"},
      {"audience.disable", "", "invalid params"},
      {"audience.get", "", "invalid params"},
      {"persona.list", R"({"limit":"ten"})", "invalid params"},
      {"persona.audit", "[]", "invalid params"},
      // persona.list
      {"persona.list", R"({"tier":"owner"})", "tier must be 'operator' or 'audience'"},
      {"persona.list", R"({"tier":"unknown","status":"gone"})", "tier must be 'operator' or 'audience'"},
      {"persona.list", R"({"status":"gone"})", "invalid status"},
      // persona.add, in order
      {"persona.add", "null", "tier must be 'operator' or 'audience'"},
      {"persona.add", R"({"tier":"owner","display_name":"x"})", "tier must be 'operator' or 'audience'"},
      {"persona.add", R"({"tier":"operator"})", "display_name is required"},
      {"persona.add", R"({"tier":"operator","display_name":"x"})", "channel_type is required"},
      {"persona.add", R"({"tier":"operator","display_name":"x","channel_type":"telegram"})",
       "account_id is required"},
      {"persona.add", R"({"tier":"operator","display_name":"x","channel_type":"telegram","account_id":"telegram:main"})",
       "sender_id is required for operators"},
      {"persona.add",
       R"({"tier":"audience","display_name":"x","channel_type":"telegram","account_id":"a","tool_overrides":["read"]})",
       "tool_overrides must be a JSON object"},
      {"persona.add",
       R"({"tier":"audience","display_name":"x","channel_type":"telegram","account_id":"a","runner_policy":"{}"})",
       "runner_policy must be a JSON object"},
      {"persona.add",
       R"({"tier":"audience","display_name":"x","channel_type":"telegram","account_id":"a","expires_at":"tomorrow"})",
       "invalid params"},
      {"persona.add",
       R"({"tier":"audience","display_name":"x","channel_type":"telegram","account_id":"a","persist_memory":"yes"})",
       "invalid params"},
      // persona.update
      {"persona.update", R"({"display_name":"x"})", "id is required"},
      {"persona.update", R"({"id":"p"})", "nothing to update"},
      {"persona.update", R"({"id":"p","display_name":null,"expires_at":null})", "nothing to update"},
      {"persona.update", R"({"id":"p","display_name":""})", "nothing to update"},
      {"persona.update", R"({"id":"p","tool_overrides":[]})", "tool_overrides must be a JSON object"},
      {"persona.update", R"({"id":"p","runner_policy":1})", "runner_policy must be a JSON object"},
      {"persona.update", R"({"id":"p","expires_at":"soon"})", "expires_at must be RFC3339 format or null"},
      // persona.resolve
      {"persona.resolve", R"({"channel_type":"telegram"})", "channel_type and account_id are required"},
      {"persona.resolve", R"({"account_id":"telegram:main","sender_id":"1"})",
       "channel_type and account_id are required"},
      // persona.link, in order
      {"persona.link", "{}", "persona_id is required"},
      {"persona.link", R"({"persona_id":"p"})", "channel_type is required"},
      {"persona.link", R"({"persona_id":"p","channel_type":"telegram"})", "account_id is required"},
      {"persona.link", R"({"persona_id":"p","channel_type":"telegram","account_id":"a"})", "sender_id is required"},
      // persona.unlink: an id, or the whole identity
      {"persona.unlink", "{}", "either id or (channel_type, account_id, sender_id) is required"},
      {"persona.unlink", R"({"channel_type":"telegram","account_id":"a"})",
       "either id or (channel_type, account_id, sender_id) is required"},
      // persona.audit
      {"persona.audit", R"({"since":"yesterday"})", "since must be RFC3339 format"},
      // audience.enable, in order
      {"audience.enable", "{}", "channel_type is required"},
      {"audience.enable", R"({"channel_type":"telegram","memory_access":"write"})", "account_id is required"},
      {"audience.enable", R"({"channel_type":"telegram","account_id":"a","memory_access":"write"})",
       "memory_access must be 'none' or 'read_only'"},
      {"audience.enable", R"({"channel_type":"telegram","account_id":"a","memory_access":"read_write"})",
       "audience cannot have read_write memory access"},
      {"audience.enable", R"({"channel_type":"telegram","account_id":"a","tool_overrides":"x"})",
       "tool_overrides must be a JSON object"},
      {"audience.enable", R"({"channel_type":"telegram","account_id":"a","rate_limit":[10]})",
       "rate_limit must be a JSON object"},
      // audience.disable and audience.get
      {"audience.disable", R"({"account_id":"a"})", "channel_type is required"},
      {"audience.disable", R"({"channel_type":"telegram"})", "account_id is required"},
      {"audience.get", R"({"channel_type":"telegram","chat_id":"5"})", "channel_type and account_id are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    // The code matters as much as the text: a call that got as far as the store and failed there
    // would answer with another code.
    EXPECT_EQ(Call(c.method, c.params), Failure(kCodeInvalidParams, c.message));
  }
  // The rows above must leave no trace: no persona, no policy, no audit entry and, below, no
  // event.
  EXPECT_EQ(Value("SELECT count(*) FROM personas"), "0");
  EXPECT_EQ(Value("SELECT count(*) FROM audience_policies"), "0");
  EXPECT_EQ(Value("SELECT count(*) FROM persona_audit_log"), "0");
  EXPECT_THAT(Events(), SizeIs(0));
}

// Sends one persona with optional fields and one with the bare minimum, then follows both through
// get, the audit log, the events and the lists.
TEST_F(PersonaMethodsTest, AddStoresWhatWasSentWithItsDefaults) {
  const std::string op = Add(json::parse(R"({"tier":"operator","display_name":"Ana","channel_type":"telegram",
      "account_id":"telegram:main","sender_id":"501","identity_link":"ana@example.com",
      "tool_overrides":  {"deny":["shell"]}, "expires_at":"2030-01-02T03:04:05Z"})"));
  // Without sender_id, which is allowed for the audience tier and refused for operators. The
  // optional fields are left out as well, so their defaults show.
  const std::string aud = Add(json::parse(
      R"({"tier":"audience","display_name":"Group","channel_type":"telegram","account_id":"telegram:main"})"));

  json got = Call("persona.get", json{{"id", op}}.dump())["persona"];
  EXPECT_EQ(got["tier"], "operator");
  EXPECT_EQ(got["sender_id"], "501");
  EXPECT_EQ(got["identity_link"], "ana@example.com");
  // Compared as parsed JSON, so spacing in the stored text plays no part.
  EXPECT_EQ(got["tool_overrides"], json::parse(R"({"deny":["shell"]})"));
  // Not sent above, and answered as an empty object, neither null nor missing.
  EXPECT_EQ(got["runner_policy"], json::object());
  EXPECT_EQ(got["persist_memory"], true) << "an operator keeps memory unless told otherwise";
  EXPECT_EQ(got["status"], "active");
  EXPECT_EQ(got["created_by"], "owner:cli");
  EXPECT_EQ(got["expires_at"], "2030-01-02T03:04:05Z");
  // An unset time is left out of the answer altogether; clients have to test for the key, not for
  // null.
  EXPECT_FALSE(got.contains("revoked_at"));

  json audience = Call("persona.get", json{{"id", aud}}.dump())["persona"];
  // The default depends on the tier: the operator above got true without asking, the audience
  // persona gets false.
  EXPECT_EQ(audience["persist_memory"], false);
  // A missing sender is omitted here, but the audit entry and the event below carry it as an empty
  // string.
  EXPECT_FALSE(audience.contains("sender_id"));
  EXPECT_FALSE(audience.contains("expires_at"));

  // The audience persona was added last, so the newest entry is its own. The details hold the
  // tier, the name and the identity, not the overrides or the expiry.
  EXPECT_EQ(LastAudit(), json::parse(R"({"persona_id":")" + aud + R"(","action":"created","actor":"owner:cli",
      "details":{"tier":"audience","display_name":"Group","channel_type":"telegram","account_id":"telegram:main",
      "sender_id":""}})"));
  // One drain covers both adds, so the events must appear in the order of the calls. The payload
  // has the persona's identity but not its display name.
  EXPECT_EQ(Events(), (std::vector<json>{
                          json{{"type", "persona.created"},
                               {"payload",
                                {{"persona_id", op},
                                 {"tier", "operator"},
                                 {"sender_id", "501"},
                                 {"channel_type", "telegram"},
                                 {"account_id", "telegram:main"},
                                 {"action", "created"}}}},
                          json{{"type", "persona.created"},
                               {"payload",
                                {{"persona_id", aud},
                                 {"tier", "audience"},
                                 {"sender_id", ""},
                                 {"channel_type", "telegram"},
                                 {"account_id", "telegram:main"},
                                 {"action", "created"}}}}}));

  // Two personas are stored by now; the tier filter must leave out the audience one.
  json listed = Call("persona.list", R"({"tier":"operator"})");
  ASSERT_THAT(listed["personas"], SizeIs(1));
  EXPECT_EQ(listed["personas"][0]["id"], op);
  // A filter that matches nothing still answers an empty array, not null and not an error.
  EXPECT_EQ(Call("persona.list", R"({"channel_type":"slack"})"), json::parse(R"({"personas":[]})"));
  // A negative offset is accepted, not refused as a bad parameter. No persona is revoked here, so
  // the list is empty.
  EXPECT_EQ(Call("persona.list", R"({"status":"revoked","offset":-3})"), json::parse(R"({"personas":[]})"));
  EXPECT_EQ(Call("persona.links", json{{"id", op}}.dump()), json::parse(R"({"links":[]})"));
  // For an id without entries the audit log answers an empty list, whereas persona.links answers
  // "persona not found" for an unknown persona.
  EXPECT_EQ(Call("persona.audit", json{{"persona_id", kUnknownID}}.dump()), json::parse(R"({"entries":[]})"));
}

// Uses 510 rows in each table, ten more than the largest page of 500, so that both the cap and the
// remainder after it can be seen.
TEST_F(PersonaMethodsTest, ListsAreBounded) {
  // Inserted by SQL, which avoids 510 calls and their audit entries. The sender is the row number,
  // so no two rows share an identity.
  ASSERT_THAT(db().Exec("INSERT INTO personas (tier, display_name, channel_type, account_id, sender_id)"
                        " SELECT 'audience', 'p' || g, 'telegram', 'telegram:bulk', g::text"
                        " FROM generate_series(1, 510) g"),
              IsOk());
  // Spaces the entries one second apart, the first being the newest, so that sorting by time has a
  // single right answer.
  ASSERT_THAT(db().Exec("INSERT INTO persona_audit_log (action, actor, created_at)"
                        " SELECT 'created', 'owner:cli', now() - g * interval '1 second'"
                        " FROM generate_series(1, 510) g"),
              IsOk());
  struct Case {
    std::string method, params, key;
    size_t want;
  };
  // An absent, zero or negative limit means the default, which is 100 for personas and 50 for
  // audit entries. A limit of 1000 is cut to 500 without an error. With offset 500 and limit 100
  // just 510 - 500 = 10 personas are left.
  const Case cases[] = {
      {"persona.list", "", "personas", 100},
      {"persona.list", "null", "personas", 100},
      {"persona.list", R"({"limit":0})", "personas", 100},
      {"persona.list", R"({"limit":7})", "personas", 7},
      {"persona.list", R"({"limit":1000})", "personas", 500},
      {"persona.list", R"({"limit":100,"offset":500})", "personas", 10},
      {"persona.audit", "", "entries", 50},
      {"persona.audit", R"({"limit":-1})", "entries", 50},
      {"persona.audit", R"({"limit":1000})", "entries", 500},
      // The lower bound is inclusive and filters the newest-first list.
      {"persona.audit", R"({"since":"2000-01-01T00:00:00Z","limit":3})", "entries", 3},
      {"persona.audit", R"({"since":"2200-01-01T00:00:00Z"})", "entries", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    json r = Call(c.method, c.params);
    // Has to stop here if the key is missing: operator[] on a non-const json would insert a null
    // and hide the real answer.
    ASSERT_TRUE(r.contains(c.key)) << r.dump();
    EXPECT_THAT(r[c.key], SizeIs(c.want));
  }
  json newest = Call("persona.audit", R"({"limit":2})")["entries"];
  // The times are compared as text. That works because both come from one now() and differ by
  // exactly one second, so they share format and fraction and the order of the characters is the
  // order in time.
  EXPECT_GT(newest[0]["created_at"].get<std::string>(), newest[1]["created_at"].get<std::string>());
}

// Covers the refusals that depend on stored data: well-formed requests that the parameter checks
// let through and that then meet a missing, duplicate or revoked record.
TEST_F(PersonaMethodsTest, StoreConditionsAnswerTheirTexts) {
  // The persona that the rows below try to link. Its own identity is sender 501, and 601 becomes
  // its linked sender.
  const std::string op = Operator("telegram:main", "501");
  // Revoked next, for the row that tries to link a sender to a revoked persona.
  const std::string gone = Operator("telegram:main", "502");
  ASSERT_TRUE(Call("persona.revoke", json{{"id", gone}}.dump()).is_object());
  // Must succeed, because the later row that links sender 601 again expects this link to be in the
  // way.
  ASSERT_TRUE(Call("persona.link", json{{"persona_id", op}, {"channel_type", "telegram"},
                                        {"account_id", "telegram:main"}, {"sender_id", "601"}}
                                           .dump())
                  .contains("id"));
  struct Case {
    std::string method;
    json params;
    std::string message;
  };
  const json unknown = {{"id", kUnknownID}};
  // The first row reuses the operator's identity with the other tier: an identity is unique across
  // tiers. Linking has two separate refusals, one for the persona's own sender 501 and one for the
  // already linked sender 601. Unlinking also has two texts, depending on whether an id or an
  // identity was given.
  const Case cases[] = {
      {"persona.add", {{"tier", "audience"}, {"display_name", "again"}, {"channel_type", "telegram"},
                       {"account_id", "telegram:main"}, {"sender_id", "501"}},
       "a persona with this identity already exists"},
      {"persona.get", unknown, "persona not found"},
      {"persona.update", {{"id", kUnknownID}, {"display_name", "x"}}, "persona not found"},
      {"persona.suspend", unknown, "persona not found"},
      {"persona.links", unknown, "persona not found"},
      {"persona.link", {{"persona_id", kUnknownID}, {"channel_type", "telegram"}, {"account_id", "a"},
                        {"sender_id", "1"}},
       "persona not found"},
      {"persona.link", {{"persona_id", gone}, {"channel_type", "telegram"}, {"account_id", "a"}, {"sender_id", "1"}},
       "cannot link to a revoked persona"},
      {"persona.link", {{"persona_id", op}, {"channel_type", "telegram"}, {"account_id", "telegram:main"},
                        {"sender_id", "501"}},
       "cannot link to the persona's own primary identity"},
      {"persona.link", {{"persona_id", op}, {"channel_type", "telegram"}, {"account_id", "telegram:main"},
                        {"sender_id", "601"}},
       "an identity link for this sender already exists"},
      {"persona.unlink", unknown, "identity link not found"},
      {"persona.unlink", {{"channel_type", "telegram"}, {"account_id", "telegram:main"}, {"sender_id", "999"}},
       "no identity link found for this sender"},
      {"audience.disable", {{"channel_type", "telegram"}, {"account_id", "telegram:main"}},
       "no audience policy found for this context"},
      {"audience.get", {{"channel_type", "telegram"}, {"account_id", "telegram:main"}, {"chat_id", "-5"}},
       "no audience policy found for this context"},
  };
  // Counted after the preparation, which wrote entries of its own. The rows below must not add to
  // it.
  const std::string audits = Value("SELECT count(*) FROM persona_audit_log");
  (void)Events();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    // These answers use the application code, which sets them apart from bad parameters and from
    // internal failures.
    EXPECT_EQ(Call(c.method, c.params.dump()), Failure(kCodeApplication, c.message));
  }
  EXPECT_EQ(Value("SELECT count(*) FROM persona_audit_log"), audits) << "a refusal writes no audit entry";
  EXPECT_THAT(Events(), SizeIs(0));
}

// Walks one persona through its statuses. A refusal names the status that was stored and the one
// asked for, and moving to the current status is a refusal too, not a silent success.
TEST_F(PersonaMethodsTest, StatusChangesNameTheStatusTheyRead) {
  const std::string id = Operator("telegram:main", "501");
  (void)Events();
  const json with_id = {{"id", id}};
  struct Step {
    std::string method;
    json want;  // the answer
    std::string status;  // afterwards
  };
  // The order matters, as each step starts from the status the previous one left. From active the
  // path is suspended, active, revoked; the refused steps in between must leave the status as it
  // was, and after the revocation even a resume is refused.
  const Step steps[] = {
      {"persona.resume", Failure(kCodeApplication, "invalid status transition from active to active"), "active"},
      {"persona.suspend", json::object(), "suspended"},
      {"persona.suspend", Failure(kCodeApplication, "invalid status transition from suspended to suspended"),
       "suspended"},
      {"persona.resume", json::object(), "active"},
      {"persona.revoke", json::object(), "revoked"},
      {"persona.revoke", Failure(kCodeApplication, "invalid status transition from revoked to revoked"), "revoked"},
      {"persona.resume", Failure(kCodeApplication, "invalid status transition from revoked to active"), "revoked"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.method + " -> " + s.status);
    EXPECT_EQ(Call(s.method, with_id.dump()), s.want);
    // Read from the table after refused steps as well, which shows that a refusal changed nothing.
    EXPECT_EQ(Value("SELECT status FROM personas WHERE id = '" + id + "'"), s.status);
  }
  // Value gives the text "<null>" for an SQL NULL, so this requires the revocation to have stamped
  // a time.
  EXPECT_NE(Value("SELECT revoked_at FROM personas WHERE id = '" + id + "'"), "<null>");

  // Leaves out the "created" entry that adding the operator wrote, and sorts by time to get the
  // entries in the order of the steps.
  const json audit = json::parse(Value(
      "SELECT json_agg(json_build_object('action', action, 'actor', actor, 'details', details) ORDER BY created_at)"
      " FROM persona_audit_log WHERE persona_id = '" + id + "' AND action <> 'created'"));
  // Seven steps, three entries: the four refused ones are not audited. "from" is the status before
  // the change, which is why the handler has to read the persona before it updates it.
  EXPECT_EQ(audit, json::parse(R"([
      {"action":"suspended","actor":"owner:cli","details":{"from":"active","to":"suspended"}},
      {"action":"resumed","actor":"owner:cli","details":{"from":"suspended","to":"active"}},
      {"action":"revoked","actor":"owner:cli","details":{"from":"active","to":"revoked"}}])"));
  std::vector<std::string> types;
  for (const json& e : Events()) {
    types.push_back(e["type"]);
    EXPECT_EQ(e["payload"]["persona_id"], id);
    EXPECT_EQ(e["payload"]["sender_id"], "501");
    EXPECT_EQ(e["payload"]["tier"], "operator");
  }
  // As in the audit log, the three successful steps alone publish, in the order in which they ran.
  EXPECT_EQ(types, (std::vector<std::string>{"persona.suspended", "persona.resumed", "persona.revoked"}));
}

// A partial update must tell "not given" from "set to empty or false". The fields, the audit
// details and the events are checked after each kind of change.
TEST_F(PersonaMethodsTest, UpdateChangesOnlyWhatWasGiven) {
  const std::string id = Add(json::parse(R"({"tier":"operator","display_name":"Ana","channel_type":"telegram",
      "account_id":"telegram:main","sender_id":"501","expires_at":"2030-01-01T00:00:00Z"})"));
  (void)Events();
  // Fetches the persona anew at each use, so a check sees the stored state and not an earlier
  // copy.
  auto persona = [&] { return Call("persona.get", json{{"id", id}}.dump())["persona"]; };

  // A JSON null expiry is not given: the expiry stays.
  EXPECT_EQ(Call("persona.update", json::parse(R"({"id":")" + id + R"(","display_name":"Ann","expires_at":null})")
                                       .dump()),
            json::object());
  EXPECT_EQ(persona()["display_name"], "Ann");
  EXPECT_EQ(persona()["expires_at"], "2030-01-01T00:00:00Z");
  // The expiry is missing from the details too, since a JSON null counts as not given. Just the
  // fields that were changed are listed.
  EXPECT_EQ(LastAudit()["details"], json::parse(R"({"display_name":"Ann"})"));

  struct Case {
    std::string expires_at;
    json want;  // the stored expiry, null when none
  };
  // Here the value is a JSON string: the word "null" and the empty string both clear the expiry,
  // unlike a real JSON null. The middle row sets one again, so that the last row has something to
  // clear. It also shows the conversion to UTC: 07:08:09 at +02:00 is stored as 05:08:09Z.
  const Case cases[] = {
      {"null", nullptr},
      {"2031-05-06T07:08:09+02:00", "2031-05-06T05:08:09Z"},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_at);
    EXPECT_EQ(Call("persona.update", json{{"id", id}, {"expires_at", c.expires_at}}.dump()), json::object());
    // A cleared expiry is missing from the answer. The default json() is null, so the missing key
    // compares equal to the nullptr in the table.
    EXPECT_EQ(persona().value("expires_at", json()), c.want);
    // The audit entry keeps the text as it was sent, with its offset or as "null" or "", not the
    // converted time.
    EXPECT_EQ(LastAudit()["details"], (json{{"expires_at", c.expires_at}}));
  }

  EXPECT_EQ(Call("persona.update", json::parse(R"({"id":")" + id +
                                                R"(","persist_memory":false,"tool_overrides":{"allow":["read"]},
                                                   "runner_policy":{"deny":["coder"]}})")
                                       .dump()),
            json::object());
  json after = persona();
  // False is a value that was given, not an absent one, so it must reach the store.
  EXPECT_EQ(after["persist_memory"], false);
  EXPECT_EQ(after["tool_overrides"], json::parse(R"({"allow":["read"]})"));
  EXPECT_EQ(after["runner_policy"], json::parse(R"({"deny":["coder"]})"));
  // Set by the first update and not mentioned since, so it must have survived the later ones.
  EXPECT_EQ(after["display_name"], "Ann");
  // For the two policy objects the log says just that they were updated. Their contents are not
  // copied into the audit details.
  EXPECT_EQ(LastAudit()["details"],
            json::parse(R"({"persist_memory":false,"tool_overrides":"updated","runner_policy":"updated"})"));

  std::vector<json> events = Events();
  // One event per call: the new name, three expiry changes and the last update with three fields,
  // which makes 1 + 3 + 1 = 5.
  ASSERT_THAT(events, SizeIs(5));
  EXPECT_EQ(events.back(), (json{{"type", "persona.updated"},
                                 {"payload",
                                  {{"persona_id", id},
                                   {"tier", "operator"},
                                   {"sender_id", "501"},
                                   {"channel_type", "telegram"},
                                   {"account_id", "telegram:main"},
                                   {"action", "updated"}}}}));
}

// Links two senders to one persona, then removes one link by its id and the other by its identity,
// checking that both ways leave the same kind of trace.
TEST_F(PersonaMethodsTest, LinksBindFurtherSendersUntilUnlinked) {
  const std::string id = Operator("telegram:main", "501");
  // The persona is suspended on purpose: a revoked status refuses a link, a suspended one does
  // not.
  ASSERT_EQ(Call("persona.suspend", json{{"id", id}}.dump()), json::object());
  (void)Events();
  // Another account than the persona's own, which shows that a link may cross accounts.
  const json identity = {{"channel_type", "telegram"}, {"account_id", "telegram:side"}, {"sender_id", "777"}};
  json params = identity;
  params["persona_id"] = id;
  // A refused call has no "id", so the empty default makes the assertion below fail instead of
  // throwing.
  const std::string first = Call("persona.link", params.dump()).value("id", "");
  ASSERT_FALSE(first.empty()) << "a suspended persona can be linked";
  EXPECT_EQ(LastAudit(), (json{{"persona_id", id},
                               {"action", "linked"},
                               {"actor", "owner:cli"},
                               {"details",
                                {{"channel_type", "telegram"},
                                 {"account_id", "telegram:side"},
                                 {"sender_id", "777"},
                                 {"link_id", first}}}}));
  // Reuses the same parameters with a new sender, so the second link differs from the first in
  // that one field.
  params["sender_id"] = "778";
  const std::string second = Call("persona.link", params.dump()).value("id", "");

  json links = Call("persona.links", json{{"id", id}}.dump())["links"];
  ASSERT_THAT(links, SizeIs(2));
  EXPECT_EQ(links[0]["id"], first) << "oldest first";
  EXPECT_EQ(links[0]["persona_id"], id);
  EXPECT_EQ(links[1]["sender_id"], "778");

  EXPECT_EQ(Call("persona.unlink", json{{"id", first}}.dump()), json::object());
  // The request held nothing but the link id, yet the entry names the sender: the identity has to
  // come from the removed link itself.
  EXPECT_EQ(LastAudit()["details"], (json{{"link_id", first},
                                          {"channel_type", "telegram"},
                                          {"account_id", "telegram:side"},
                                          {"sender_id", "777"}}));
  // The opposite direction: the identity is given and no id. The link id and the persona in the
  // audit entry then have to be found from it.
  json by_sender = identity;
  by_sender["sender_id"] = "778";
  EXPECT_EQ(Call("persona.unlink", by_sender.dump()), json::object());
  EXPECT_EQ(LastAudit()["details"]["link_id"], second);
  // An unlink request never names the persona here, in either form, but its entry is still filed
  // under the persona.
  EXPECT_EQ(LastAudit()["persona_id"], id);
  EXPECT_EQ(Call("persona.links", json{{"id", id}}.dump()), json::parse(R"({"links":[]})"));

  std::vector<json> events = Events();
  // Two links and two unlinks after the drain above; the suspension was published before it and is
  // not counted.
  ASSERT_THAT(events, SizeIs(4));
  // The payload tells which sender was bound to which persona. The link id appears in the audit
  // details but not here.
  EXPECT_EQ(events[0], (json{{"type", "identity.linked"},
                             {"payload",
                              {{"persona_id", id},
                               {"channel_type", "telegram"},
                               {"account_id", "telegram:side"},
                               {"sender_id", "777"},
                               {"action", "linked"}}}}));
  EXPECT_EQ(events[3], (json{{"type", "identity.unlinked"},
                             {"payload",
                              {{"persona_id", id},
                               {"channel_type", "telegram"},
                               {"account_id", "telegram:side"},
                               {"sender_id", "778"},
                               {"action", "unlinked"}}}}));
}

// Follows a chat policy and an account-wide policy side by side, to show that they are separate
// records and that enabling replaces a policy without merging.
TEST_F(PersonaMethodsTest, AudiencePoliciesAreReplacedWholeAndDeleted) {
  const json group = {{"channel_type", "telegram"}, {"account_id", "telegram:main"}, {"chat_id", "-1001"}};
  json params = group;
  params["memory_access"] = "read_only";
  params["persist_memory"] = true;
  params["tool_overrides"] = json::parse(R"({"allow":["web_search"]})");
  params["rate_limit"] = json::parse(R"({"requests_per_minute":2,"requests_per_hour":5})");
  // Kept for the later checks: enabling the same chat again must answer this id.
  const std::string id = Call("audience.enable", params.dump()).value("id", "");
  ASSERT_FALSE(id.empty());
  json policy = Call("audience.get", group.dump())["policy"];
  EXPECT_EQ(policy["memory_access"], "read_only");
  EXPECT_EQ(policy["persist_memory"], true);
  EXPECT_EQ(policy["chat_id"], "-1001");
  EXPECT_EQ(policy["rate_limit"], params["rate_limit"]);
  // A policy belongs to no persona, so persona_id is an SQL NULL. The details name the chat and
  // leave out the settings.
  EXPECT_EQ(LastAudit(), (json{{"persona_id", nullptr},
                               {"action", "audience_enabled"},
                               {"actor", "owner:cli"},
                               {"details", group}}));

  // Enabling again keeps the id and puts every setting not given back to
  // its default.
  EXPECT_EQ(Call("audience.enable", group.dump()), (json{{"id", id}}));
  policy = Call("audience.get", group.dump())["policy"];
  EXPECT_EQ(policy["id"], id);
  // The second request gave no settings. The earlier "read_only" must be gone, as must the other
  // values set the first time, which shows that nothing is carried over.
  EXPECT_EQ(policy["memory_access"], "none");
  EXPECT_EQ(policy["persist_memory"], false);
  EXPECT_EQ(policy["tool_overrides"], json::object());
  // The default limits, in place of the 2 and 5 that were set first.
  EXPECT_EQ(policy["rate_limit"], json::parse(R"({"requests_per_minute":10,"requests_per_hour":60})"));

  // No fall-back from the chat to the account in audience.get.
  const json account = {{"channel_type", "telegram"}, {"account_id", "telegram:main"}};
  // The chat has a policy at this point and the account has none, so asking for the account must
  // fail.
  EXPECT_EQ(Call("audience.get", account.dump()), Failure(kCodeApplication, "no audience policy found for this context"));
  const std::string wide = Call("audience.enable", account.dump()).value("id", "");
  // An account-wide policy has no chat, and the answer leaves the key out. The audit details below
  // write it as an empty string instead.
  EXPECT_FALSE(Call("audience.get", account.dump())["policy"].contains("chat_id"));
  EXPECT_EQ(LastAudit()["details"], (json{{"channel_type", "telegram"}, {"account_id", "telegram:main"}, {"chat_id", ""}}));

  EXPECT_EQ(Call("audience.disable", group.dump()), json::object());
  EXPECT_EQ(LastAudit()["action"], "audience_disabled");
  // Disabling removes the policy: it can no longer be read, not even as a disabled one.
  EXPECT_EQ(Call("audience.get", group.dump()), Failure(kCodeApplication, "no audience policy found for this context"));
  EXPECT_EQ(Call("audience.get", account.dump())["policy"]["id"], wide) << "the account-wide policy stays";

  std::vector<json> events = Events();
  // The group was enabled twice and the account once, then the group was disabled, so the last
  // event has index 3.
  ASSERT_THAT(events, SizeIs(4));
  EXPECT_EQ(events[0], (json{{"type", "audience.enabled"},
                             {"payload",
                              {{"policy_id", id},
                               {"channel_type", "telegram"},
                               {"account_id", "telegram:main"},
                               {"chat_id", "-1001"},
                               {"enabled", true}}}}));
  // When a policy is disabled the event carries an empty policy_id. A subscriber has to recognise
  // it by channel, account and chat.
  EXPECT_EQ(events[3], (json{{"type", "audience.disabled"},
                             {"payload",
                              {{"policy_id", ""},
                               {"channel_type", "telegram"},
                               {"account_id", "telegram:main"},
                               {"chat_id", "-1001"},
                               {"enabled", false}}}}));
}

// persona.resolve over stored records gives the tier the server's resolver
// gives a message from the same identity.
TEST_F(PersonaMethodsTest, ResolveAgreesWithTheServersResolver) {
  (void)Operator("telegram:own", "101");
  (void)Add({{"tier", "audience"}, {"display_name", "guest"}, {"channel_type", "telegram"},
             {"account_id", "telegram:guest"}, {"sender_id", "105"}});
  (void)Add({{"tier", "operator"}, {"display_name", "old"}, {"channel_type", "telegram"},
             {"account_id", "telegram:expired"}, {"sender_id", "102"}, {"expires_at", "2001-01-01T00:00:00Z"}});
  // Sender 103 is the primary identity of this suspended persona and, further down, also a linked
  // sender of the active one.
  const std::string suspended = Operator("telegram:link", "103");
  ASSERT_EQ(Call("persona.suspend", json{{"id", suspended}}.dump()), json::object());
  const std::string active = Operator("telegram:link", "900");
  // Accepted although 103 is already the identity of another persona; the refusal for an own
  // identity concerns just the persona being linked.
  ASSERT_TRUE(Call("persona.link", json{{"persona_id", active}, {"channel_type", "telegram"},
                                        {"account_id", "telegram:link"}, {"sender_id", "103"}}
                                           .dump())
                  .contains("id"));
  // Opens a single chat. The table below asks for this chat and for another one in the same
  // account.
  ASSERT_TRUE(Call("audience.enable", R"({"channel_type":"telegram","account_id":"telegram:chat","chat_id":"-100"})")
                  .contains("id"));
  ASSERT_TRUE(Call("audience.enable", R"({"channel_type":"telegram","account_id":"telegram:wide"})").contains("id"));
  ASSERT_TRUE(Call("audience.enable", R"({"channel_type":"telegram","account_id":"telegram:off"})").contains("id"));
  // Changed by SQL because audience.disable deletes the row, and the case needs a policy that
  // exists but is not enabled.
  ASSERT_THAT(db().Exec("UPDATE audience_policies SET enabled = false WHERE account_id = 'telegram:off'"), IsOk());

  // Built over the same store as the handler and after the records are in place, so both sides
  // classify the same data.
  persona::Resolver resolver(*store_, nullptr);
  struct Case {
    // An empty persona_id means that the row does not check which persona was found.
    std::string name, account, sender, chat, tier, persona_id;
  };
  // For sender 103 the suspended persona is passed over and the link decides: the answer is
  // "operator" with the id of the active persona. The expired operator has no link or policy to
  // fall back on and ends as "unknown". A policy for chat -100 does not open chat -200, but an
  // account-wide one does.
  const Case cases[] = {
      {"own persona", "telegram:own", "101", "", "operator", ""},
      {"stored audience persona", "telegram:guest", "105", "", "audience", ""},
      {"expired persona, nothing else", "telegram:expired", "102", "", "unknown", ""},
      {"suspended persona linked to an active one", "telegram:link", "103", "", "operator", active},
      {"chat policy", "telegram:chat", "104", "-100", "audience", ""},
      {"another chat of that account", "telegram:chat", "104", "-200", "unknown", ""},
      {"account-wide policy", "telegram:wide", "104", "-200", "audience", ""},
      {"disabled account-wide policy", "telegram:off", "104", "-200", "unknown", ""},
      {"no policy", "telegram:none", "104", "-200", "unknown", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json r = Call("persona.resolve",
                  json{{"channel_type", "telegram"}, {"account_id", c.account}, {"sender_id", c.sender},
                       {"chat_id", c.chat}}
                      .dump());
    EXPECT_EQ(r["tier"], c.tier) << r.dump();
    if (!c.persona_id.empty()) {
      EXPECT_EQ(r["persona_id"], c.persona_id);
    }
    if (c.tier == "unknown") {
      // Compared whole: an unknown sender gets the tier and nothing else, such as a hint at the
      // expired persona.
      EXPECT_EQ(r, (json{{"tier", "unknown"}}));
    }
    // The same identity goes to the resolver used for messages. If one side changes its order of
    // lookups or its treatment of expiry, the two tiers drift apart and this fails.
    persona::Resolution server = resolver.Resolve(ctx_, "telegram", c.account, c.sender, c.chat);
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(server.context.tier.String(), c.tier);
  }
}

// Breaks the database at one point per row and expects a fixed text for the caller, with the cause
// in the log record.
TEST_F(PersonaMethodsTest, InternalFailuresKeepTheCauseInTheLog) {
  // The persona and the link must really exist, so that the calls fail on the broken table and not
  // earlier with a "not found" answer.
  const std::string id = Operator("telegram:main", "501");
  const std::string link = Call("persona.link", json{{"persona_id", id}, {"channel_type", "telegram"},
                                                     {"account_id", "telegram:main"}, {"sender_id", "601"}}
                                                    .dump())
                               .value("id", "");
  const std::string with_id = json{{"id", id}}.dump();
  struct Case {
    std::string breakage;  // SQL that breaks the store, undone by `repair`
    std::string repair;
    std::string method, params, message, log;
    std::string log_id;  // the "id" field the record carries, when it names one
  };
  // Renaming a table makes the queries that use it fail, and renaming it back restores it with its
  // rows.
  const std::string no_personas = "ALTER TABLE personas RENAME TO personas_gone";
  const std::string personas_back = "ALTER TABLE personas_gone RENAME TO personas";
  const std::string no_links = "ALTER TABLE identity_links RENAME TO identity_links_gone";
  const std::string links_back = "ALTER TABLE identity_links_gone RENAME TO identity_links";
  const std::string no_policies = "ALTER TABLE audience_policies RENAME TO audience_policies_gone";
  const std::string policies_back = "ALTER TABLE audience_policies_gone RENAME TO audience_policies";
  // The trigger refuses updates but lets reads through. A status change therefore gets past
  // reading the persona and fails on the write, a point that renaming the table could not reach.
  const std::string no_updates =
      "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'no updates today'; END $$ "
      "LANGUAGE plpgsql; CREATE TRIGGER refuse BEFORE UPDATE ON personas FOR EACH ROW EXECUTE FUNCTION refuse()";
  // The trigger goes first, since PostgreSQL refuses to drop a function that a trigger still
  // depends on.
  const std::string updates_back = "DROP TRIGGER refuse ON personas; DROP FUNCTION refuse()";
  // Sender 700 has no persona and no link, so persona.resolve does not stop early and reaches the
  // lookup that the row has broken.
  const std::string sender = R"({"channel_type":"telegram","account_id":"telegram:main","sender_id":"700"})";
  // A method that makes several lookups has a row per lookup. For persona.resolve these are the
  // sender, the link, the chat policy and the account policy: with chat_id "-1" the chat policy is
  // asked first, and without a chat the account-wide one fails. The log text tells them apart even
  // where the answer is the same.
  const Case cases[] = {
      {no_personas, personas_back, "persona.list", "", "failed to list personas", "persona.list failed", ""},
      {no_personas, personas_back, "persona.get", with_id, "failed to get persona", "persona.get failed", id},
      {no_personas, personas_back, "persona.add",
       R"({"tier":"audience","display_name":"x","channel_type":"telegram","account_id":"a"})",
       "failed to create persona", "persona.add failed", ""},
      {no_personas, personas_back, "persona.update", json{{"id", id}, {"display_name", "x"}}.dump(),
       "failed to update persona", "persona.update failed", id},
      {no_personas, personas_back, "persona.suspend", with_id, "failed to get persona",
       "persona status change: get failed", id},
      {no_updates, updates_back, "persona.suspend", with_id, "failed to change persona status",
       "persona status change failed", id},
      {no_personas, personas_back, "persona.resolve", sender, "failed to look up sender",
       "persona.resolve: sender lookup failed", ""},
      {no_personas, personas_back, "persona.link",
       json{{"persona_id", id}, {"channel_type", "telegram"}, {"account_id", "b"}, {"sender_id", "1"}}.dump(),
       "failed to get persona", "persona.link: get persona failed", id},
      {no_personas, personas_back, "persona.links", with_id, "failed to get persona", "persona.links failed", id},
      {no_links, links_back, "persona.resolve", sender, "failed to look up identity link",
       "persona.resolve: identity link lookup failed", ""},
      {no_links, links_back, "persona.link",
       json{{"persona_id", id}, {"channel_type", "telegram"}, {"account_id", "b"}, {"sender_id", "1"}}.dump(),
       "failed to create identity link", "persona.link failed", ""},
      {no_links, links_back, "persona.unlink", json{{"id", link}}.dump(), "failed to delete identity link",
       "persona.unlink failed", link},
      {no_links, links_back, "persona.unlink", sender, "failed to delete identity link", "persona.unlink failed", ""},
      {no_links, links_back, "persona.links", with_id, "failed to list identity links", "persona.links: list failed",
       id},
      {no_policies, policies_back, "persona.resolve",
       R"({"channel_type":"telegram","account_id":"telegram:main","chat_id":"-1"})",
       "failed to look up audience policy", "persona.resolve: chat audience policy lookup failed", ""},
      {no_policies, policies_back, "persona.resolve", R"({"channel_type":"telegram","account_id":"telegram:main"})",
       "failed to look up audience policy", "persona.resolve: audience policy lookup failed", ""},
      {no_policies, policies_back, "audience.enable", R"({"channel_type":"telegram","account_id":"a"})",
       "failed to enable audience", "audience.enable failed", ""},
      {no_policies, policies_back, "audience.disable", R"({"channel_type":"telegram","account_id":"a"})",
       "failed to disable audience", "audience.disable failed", ""},
      {no_policies, policies_back, "audience.get", R"({"channel_type":"telegram","account_id":"a"})",
       "failed to get audience policy", "audience.get failed", ""},
      {"ALTER TABLE persona_audit_log RENAME TO audit_gone", "ALTER TABLE audit_gone RENAME TO persona_audit_log",
       "persona.audit", "", "failed to query audit log", "persona.audit failed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params + " after " + c.breakage);
    // Fatal, because with an intact table the call would succeed and the row would test nothing.
    ASSERT_THAT(db().Exec(c.breakage), IsOk());
    // Some rows share a log text, such as "persona.unlink failed". Clearing after the breakage
    // ensures that the record found belongs to this row.
    sink_->Clear();
    EXPECT_EQ(Call(c.method, c.params), Failure(kCodeInternal, c.message));
    RecordingSink::Record logged = sink_->Find(c.log);
    // Find answers an empty record when nothing matched, so this is the check that the record
    // exists at all.
    EXPECT_EQ(logged.message, c.log);
    EXPECT_FALSE(logged.fields["error"].empty()) << "the cause is logged";
    if (!c.log_id.empty()) {
      // For the unlink by id this is the id of the link, in the other rows that of the persona.
      EXPECT_EQ(logged.fields["id"], c.log_id);
    }
    if (c.log == "persona status change failed") {
      // The one record that must also carry the status asked for, and the text raised by the
      // trigger has to arrive in its error field.
      EXPECT_EQ(logged.fields["target"], "suspended");
      EXPECT_THAT(logged.fields["error"], HasSubstr("no updates today"));
    }
    // The checks above are not fatal, so the repair runs even after a mismatch. If the repair
    // itself fails the test ends, because the following rows would meet the wrong breakage.
    ASSERT_THAT(db().Exec(c.repair), IsOk());
  }
}

// With audit inserts refused, the changes must still be stored, answered as successes and
// published.
TEST_F(PersonaMethodsTest, AFailingAuditWriteLeavesTheChangeAndTheAnswer) {
  // Only inserts into the audit table are refused; the tables that hold personas and policies keep
  // working.
  ASSERT_THAT(db().Exec("CREATE FUNCTION no_audit() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'audit is down'; "
                        "END $$ LANGUAGE plpgsql; CREATE TRIGGER no_audit BEFORE INSERT ON persona_audit_log "
                        "FOR EACH ROW EXECUTE FUNCTION no_audit()"),
              IsOk());
  const std::string id = Operator("telegram:main", "501");
  ASSERT_FALSE(id.empty());
  RecordingSink::Record logged = sink_->Find("failed to log persona audit");
  // The record names the action whose entry was lost, which may be its only trace besides the
  // event.
  EXPECT_EQ(logged.fields["action"], "created");
  EXPECT_THAT(logged.fields["error"], HasSubstr("audit is down"));

  EXPECT_EQ(Call("persona.suspend", json{{"id", id}}.dump()), json::object());
  EXPECT_EQ(Value("SELECT status FROM personas WHERE id = '" + id + "'"), "suspended");
  // Both records have the same message. Find takes the newest, so this is the one from the
  // suspension and not the one from the add.
  EXPECT_EQ(sink_->Find("failed to log persona audit").fields["action"], "suspended");
  EXPECT_TRUE(Call("audience.enable", R"({"channel_type":"telegram","account_id":"telegram:main"})").contains("id"));
  // Confirms that the trigger did refuse the entries, without which the test would prove nothing.
  EXPECT_EQ(Value("SELECT count(*) FROM persona_audit_log"), "0");
  // One event each for the added persona, the suspension and the enabled audience.
  EXPECT_THAT(Events(), SizeIs(3)) << "the events still go out";
}

// Needs neither the fixture nor a database, since the function works on its text alone.
TEST(IsJSONObjectTest, OnlyAWholeObjectAfterBlanks) {
  struct Case {
    std::string text;
    bool want;
  };
  // The rows sit on both sides of each limit: a trailing space is accepted but a trailing "x" or a
  // second object is not, and "{" alone is not enough if the rest is cut off. The vertical tab
  // counts as blank in C++ but not in JSON, so it is refused as the first byte.
  const Case cases[] = {
      {"{}", true},
      {" \t\r\n{\"a\":[1]}", true},
      {"{\"a\":1} ", true},
      {"", false},
      {" \n ", false},
      {"[{}]", false},
      {"\"{}\"", false},
      {"null", false},
      {"12", false},
      {"{\"a\":1} x", false},
      {"{\"a\":1}{}", false},
      {"{\"a\":", false},
      {"\v{}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsJSONObject(c.text), c.want);
  }
}

}  // namespace
}  // namespace ostrel::rpc
