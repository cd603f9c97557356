/*
 * Runs PgStore against a real migrated database, since much of what it promises is kept by the
 * SQL, the table and the vector index together. Tests create rows through the store or by bulk
 * SQL, move their times with direct updates, call the store, and check both its answers and the
 * stored columns. The fixture supplies the store, the context and the raw SQL helpers. Two tests
 * also look at how PostgreSQL did the work: how many index entries a search read, and on which
 * pages updated rows ended up.
 */
#include "server/memory/postgres/pg_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/db/pg_fixture_test.h"
#include "testing/eventually.h"
#include "testing/matchers.h"

namespace ostrel::memory::postgres {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// A unit vector along axis `i`, tilted towards axis `j` by `w`.
Embedding Axis(int i, int j = -1, float w = 0) {
  // Scores are cosine similarities, which ignore length, so the tilt alone decides them. Against
  // Axis(0), a vector Axis(0, 1, w) scores 1 / sqrt(1 + w * w): 0.995 for w = 0.1, 0.447 for w =
  // 2. Vectors along two different axes score 0.
  Embedding v(384, 0.0f);
  v[i] = 1.0f;
  if (j >= 0) v[j] = w;
  return v;
}

class MemoryPgStoreTest : public db::MigratedStoreTest<PgStore> {
 protected:
  void TearDown() override {
    // The store holds a reference to the pool, so it has to go before the base class's own
    // teardown.
    store_.reset();
    MigratedStoreTest::TearDown();
  }

  // Creates a memory and places its creation `minutes_ago`, so that
  // newest-first orders are known.
  std::string Add(std::string content, std::string type = "fact",
                  std::vector<std::string> tags = {}, double confidence = 0.8,
                  Embedding embedding = {}, int minutes_ago = 0, std::string origin = "") {
    // Create's defaults still apply to what is passed here: an empty origin is stored as "user", a
    // confidence of 0 as 0.8 and an empty embedding as NULL.
    Memory m{.content = std::move(content), .type = std::move(type)};
    m.tags = std::move(tags);
    m.confidence = confidence;
    m.embedding = std::move(embedding);
    m.source.origin = std::move(origin);
    Result<std::string> id = store_->Create(ctx_, m);
    EXPECT_THAT(id, IsOk());
    // A function that returns a value cannot use ASSERT, so a failed Create marks the test as
    // failed and hands back an empty id.
    if (!id) return "";
    Exec("UPDATE memories SET created_at = NOW() - INTERVAL '" + std::to_string(minutes_ago) +
         " minutes' WHERE id = '" + *id + "'");
    return *id;
  }

  // A failed ASSERT returns from this helper only. The test is marked as failed but carries on
  // after the call.
  void Exec(const std::string& sql) { ASSERT_THAT(db().Exec(sql), IsOk()); }

  // SQL NULL comes back as nullopt, and so does a failed query, though that has already failed the
  // test through EXPECT_THAT.
  std::optional<std::string> Value(const std::string& sql) {
    Result<std::optional<std::string>> v = db().QueryValue(sql);
    EXPECT_THAT(v, IsOk());
    return v ? *v : std::nullopt;
  }

  // Both overloads keep the order of the results, so ElementsAre on them checks the ranking too.
  std::vector<std::string> Contents(const std::vector<Memory>& ms) {
    std::vector<std::string> out;
    for (const Memory& m : ms) out.push_back(m.content);
    return out;
  }
  std::vector<std::string> Contents(const std::vector<RetrievalResult>& rs) {
    std::vector<std::string> out;
    for (const RetrievalResult& r : rs) out.push_back(r.memory.content);
    return out;
  }
};

TEST_F(MemoryPgStoreTest, CreateAppliesDefaultsAndReadsBackEmptyValues) {
  Memory m{.content = "Owner likes tea", .type = "preference"};
  Result<std::string> id = store_->Create(ctx_, m);
  ASSERT_THAT(id, IsOk());
  // Create writes the new id and the three times back into the record it was given. The defaults
  // for origin and confidence go to the row alone.
  EXPECT_EQ(m.id, *id);
  EXPECT_NE(m.created_at, Time{});
  EXPECT_EQ(m.created_at, m.updated_at);
  EXPECT_EQ(m.created_at, m.last_access);
  // The record keeps its own origin and confidence.
  EXPECT_EQ(m.source.origin, "");
  EXPECT_EQ(m.confidence, 0);

  const std::string where = " FROM memories WHERE id = '" + *id + "'";
  // Read with plain SQL because RowToMemory hides these differences: it turns a NULL session or
  // run into "" and both a NULL and a JSON null metadata into an empty map.
  EXPECT_EQ(Value("SELECT confidence" + where), "0.8");
  EXPECT_EQ(Value("SELECT source_origin" + where), "user");
  EXPECT_EQ(Value("SELECT source_session_id" + where), std::nullopt);
  EXPECT_EQ(Value("SELECT source_run_id" + where), std::nullopt);
  // An empty map is stored as the JSON value null, whose text is "null". An SQL NULL would give
  // nullopt here.
  EXPECT_EQ(Value("SELECT metadata::text" + where), "null");
  EXPECT_EQ(Value("SELECT embedding" + where), std::nullopt);

  Result<Memory> got = store_->Get(ctx_, *id);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->content, "Owner likes tea");
  EXPECT_EQ(got->type, "preference");
  EXPECT_EQ(got->source, (Source{.session_id = "", .run_id = "", .origin = "user"}));
  EXPECT_EQ(got->confidence, 0.8);
  EXPECT_THAT(got->tags, IsEmpty());
  EXPECT_THAT(got->metadata, IsEmpty());
  EXPECT_THAT(got->embedding, IsEmpty());
  EXPECT_EQ(got->access_count, 0);
  // Exact equality holds because both times were read from the database in whole microseconds.
  EXPECT_EQ(got->created_at, m.created_at);
}

TEST_F(MemoryPgStoreTest, CreateRoundTripsEveryField) {
  Memory m{.content = "Deploys go through CI", .type = "procedure"};
  m.source = {.session_id = "s-1", .run_id = "r-1", .origin = "extraction"};
  m.tags = {"ops", "ci"};
  m.confidence = 0.55;
  m.embedding = Axis(3, 5, 0.25f);
  // The embedded quotes check that the metadata is escaped as JSON on the way in and unescaped on
  // the way out.
  m.metadata = {{"k", "v"}, {"quote", "a \"b\""}};
  ASSERT_THAT(store_->Create(ctx_, m), IsOk());
  Result<Memory> got = store_->Get(ctx_, m.id);
  ASSERT_THAT(got, IsOk());
  // The whole record can be compared because Create has filled in the id and times, and because
  // origin and confidence are set above; left empty, they would come back as the defaults and
  // differ.
  EXPECT_EQ(*got, m);
}

TEST_F(MemoryPgStoreTest, CreateRejectsBadRecords) {
  struct Case {
    std::string name;
    Memory m;
    const Sentinel* want;      // a sentinel, or
    std::string want_prefix;   // the start of a wrapped database error
  };
  // Create checks the content first and the type second, so a record with both wrong reports the
  // empty content. It has no check on the range of confidence: 1.5 goes to the database, whose
  // refusal comes back with the "insert memory: " prefix.
  Case cases[] = {
      {"empty content before bad type", {.content = "", .type = "bogus"}, &kErrEmptyContent, ""},
      {"no default type", {.content = "x", .type = ""}, &kErrInvalidType, ""},
      {"capitalised type", {.content = "x", .type = "Fact"}, &kErrInvalidType, ""},
      {"confidence above one", {.content = "x", .type = "fact", .confidence = 1.5}, nullptr,
       "insert memory: "},
  };
  // Create does not check the origin either, so "robot" is also refused by the database and not by
  // a sentinel.
  Memory bad_origin{.content = "x", .type = "fact"};
  bad_origin.source.origin = "robot";
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = store_->Create(ctx_, c.m);
    ASSERT_FALSE(r.has_value());
    if (c.want) {
      EXPECT_THAT(r, ErrorIs(*c.want));
    } else {
      EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.want_prefix));
    }
  }
  Result<std::string> r = store_->Create(ctx_, bad_origin);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("insert memory: "));
  // None of the refused records left a row behind.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM memories"), "0");
}

TEST_F(MemoryPgStoreTest, FiltersComposeForListCountAndSearches) {
  // Twenty-five memories match the worked filter (types fact or entity, tag
  // "work", confidence at least 0.5); the rest each miss one condition.
  for (int i = 0; i < 25; ++i) {
    // Even numbers make 13 entities and odd ones 12 facts. A higher number is both older and
    // tilted further from Axis(0), so "match 0" comes first by age and by similarity.
    Add("match " + std::to_string(i), i % 2 ? "fact" : "entity", {"home", "work"}, 0.6,
        Axis(0, 1, 0.01f * i), /*minutes_ago=*/i);
  }
  // These four lie exactly on Axis(0), level with "match 0" and closer than the other matches. If
  // a search lost a condition of the filter, they would show up near the top of its results.
  Add("wrong type", "decision", {"work"}, 0.9, Axis(0), 100);
  Add("wrong tag", "fact", {"home"}, 0.9, Axis(0), 101);
  Add("low confidence", "fact", {"work"}, 0.4, Axis(0), 102);
  Add("from extraction", "fact", {}, 0.9, Axis(0), 103, "extraction");

  // Of the 25 matches, newest first, an offset of 20 leaves five, fewer than the limit of 10.
  const Filter worked{.types = {"fact", "entity"}, .tags = {"work"}, .min_confidence = 0.5,
                      .limit = 10, .offset = 20};
  Result<std::vector<Memory>> page = store_->List(ctx_, &worked);
  ASSERT_THAT(page, IsOk());
  EXPECT_THAT(Contents(*page),
              ElementsAre("match 20", "match 21", "match 22", "match 23", "match 24"));

  // FilterBuilder reads neither limit nor offset, so Count gives all matches and not the size of
  // the page.
  EXPECT_THAT(store_->Count(ctx_, &worked), ::ostrel::testing::IsOkAndHolds(25));

  Result<std::vector<RetrievalResult>> near = store_->VectorSearch(ctx_, Axis(0), 20, &worked);
  ASSERT_THAT(near, IsOk());
  ASSERT_EQ(near->size(), 20u);  // the search's own limit, not the filter's
  EXPECT_EQ(near->front().memory.content, "match 0");  // the least tilted
  for (const RetrievalResult& r : *near) EXPECT_THAT(r.memory.content, HasSubstr("match"));

  struct Case {
    std::string name;
    Filter filter;
    int64_t count;
    std::vector<std::string> newest;  // List with limit 3
  };
  // The cut falls between the oldest match, 24 minutes old, and the youngest of the other rows,
  // 100 minutes old. The wide gap matters because this time is from the test's clock and the rows'
  // times are from the database's.
  const auto t_cut = std::chrono::system_clock::now() - std::chrono::minutes(50);
  // The counts follow from the 29 rows above. Two types: 1 decision and 13 entities make 14. Tag
  // overlap: one shared tag is enough, so the 25 matches and "wrong tag" make 26. Confidence:
  // three of the four extra rows have 0.9. In the last case the filter's own limit of 3 must not
  // lower the count.
  const Case cases[] = {
      {"no condition", {}, 29, {"match 0", "match 1", "match 2"}},
      {"zero confidence imposes nothing", {.min_confidence = 0}, 29, {"match 0", "match 1", "match 2"}},
      {"origin", {.origins = {"extraction"}}, 1, {"from extraction"}},
      {"two types", {.types = {"decision", "entity"}}, 14, {"match 0", "match 2", "match 4"}},
      {"tag overlap", {.tags = {"home", "nothing"}}, 26, {"match 0", "match 1", "match 2"}},
      {"confidence", {.min_confidence = 0.85}, 3, {"wrong type", "wrong tag", "from extraction"}},
      {"before", {.before = t_cut}, 4, {"wrong type", "wrong tag", "low confidence"}},
      {"after", {.after = t_cut, .limit = 3, .offset = 0}, 25, {"match 0", "match 1", "match 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(store_->Count(ctx_, &c.filter), ::ostrel::testing::IsOkAndHolds(c.count));
    // The count is taken with the case's own filter; only the copy used for List is cut to three
    // rows.
    Filter limited = c.filter;
    limited.limit = 3;
    Result<std::vector<Memory>> got = store_->List(ctx_, &limited);
    ASSERT_THAT(got, IsOk());
    EXPECT_THAT(Contents(*got), ElementsAreArray(c.newest));
  }

  // No filter: everything, newest first, no limit.
  Result<std::vector<Memory>> all = store_->List(ctx_, nullptr);
  ASSERT_THAT(all, IsOk());
  EXPECT_EQ(all->size(), 29u);
  EXPECT_EQ(all->back().content, "from extraction");
}

TEST_F(MemoryPgStoreTest, SearchesRankAndSkipMemoriesWithoutEmbedding) {
  // The scores against Axis(0) will be 0.995, 0.447, none for the row without a vector, and 0 for
  // "dogs bark".
  Add("the cat sat on the mat", "fact", {}, 0.8, Axis(0, 1, 0.1f));
  Add("cats chase mice", "fact", {}, 0.8, Axis(0, 1, 2.0f));
  Add("cat without vector");
  Add("dogs bark", "fact", {}, 0.8, Axis(7));

  Result<std::vector<RetrievalResult>> near = store_->VectorSearch(ctx_, Axis(0), 20, nullptr);
  ASSERT_THAT(near, IsOk());
  // Without a threshold even a score of 0 is returned; the row without an embedding is left out
  // whatever the limit.
  EXPECT_THAT(Contents(*near), ElementsAre("the cat sat on the mat", "cats chase mice", "dogs bark"));
  EXPECT_NEAR((*near)[0].score, 1.0 / std::sqrt(1.01), 1e-6);
  EXPECT_NEAR((*near)[2].score, 0.0, 1e-6);

  // The threshold of 0.4 lies between 0.447 and 0, so it keeps "cats chase mice" and drops "dogs
  // bark".
  Result<std::vector<RetrievalResult>> similar = store_->FindSimilar(ctx_, Axis(0), 0.4, 5);
  ASSERT_THAT(similar, IsOk());
  EXPECT_THAT(Contents(*similar), ElementsAre("the cat sat on the mat", "cats chase mice"));

  // English stemming lets "cat" find "cats". Text search does not need an embedding, so the row
  // without a vector is found as well.
  Result<std::vector<RetrievalResult>> words = store_->TextSearch(ctx_, "cat", 20, nullptr);
  ASSERT_THAT(words, IsOk());
  EXPECT_THAT(Contents(*words), UnorderedElementsAreArray({"the cat sat on the mat",
                                                           "cats chase mice",
                                                           "cat without vector"}));
  for (const RetrievalResult& r : *words) EXPECT_GT(r.score, 0);

  // An empty query text becomes an empty tsquery, which matches no row: the result is an empty
  // list and not an error. An empty embedding, below, is refused before any query is sent.
  Result<std::vector<RetrievalResult>> none = store_->TextSearch(ctx_, "", 20, nullptr);
  ASSERT_THAT(none, IsOk());
  EXPECT_THAT(*none, IsEmpty());

  Result<std::vector<RetrievalResult>> r1 = store_->VectorSearch(ctx_, {}, 20, nullptr);
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error().message(), "vector search: empty embedding");
  Result<std::vector<RetrievalResult>> r2 = store_->FindSimilar(ctx_, {}, 0.5, 5);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().message(), "find similar: empty embedding");
}

TEST_F(MemoryPgStoreTest, NearestReadsFillTheirLimitThroughTheIndex) {
  // Enough rows for the planner to take the HNSW index; one in ten has the
  // tag the filter asks for, so the scan must go on past the first
  // candidates to fill the limit.
  Exec("INSERT INTO memories (content, embedding, tags) "
       "SELECT 'row ' || i, (SELECT array_agg(random()::real - 0.5) FROM generate_series(1, 384) "
       "WHERE i > 0)::vector, ARRAY['t' || (i % 10)] FROM generate_series(1, 5000) AS i");
  // Refreshes the planner's statistics after the bulk insert, so that it weighs the index against
  // the table's real size.
  Exec("ANALYZE memories");
  Embedding query(384, 0.0f);
  for (size_t i = 0; i < query.size(); i += 2) query[i] = 1.0f;
  // The tag is on 500 of the 5000 rows. A plain index scan yields 40 candidates by default, of
  // which about four would have it, far short of the 20 asked for. The filter makes VectorSearch
  // switch to the iterative scan.
  const Filter filter{.tags = {"t3"}};
  Result<std::vector<RetrievalResult>> near = store_->VectorSearch(ctx_, query, 20, &filter);
  ASSERT_THAT(near, IsOk());
  ASSERT_EQ(near->size(), 20u);
  for (size_t i = 0; i < near->size(); ++i) {
    EXPECT_THAT((*near)[i].memory.tags, ElementsAre("t3"));
    if (i > 0) EXPECT_GE((*near)[i - 1].score, (*near)[i].score);
  }
  // FindSimilar takes no filter, so rows with other tags count too. Its limit of 50 is above the
  // 40 default candidates, which makes PlainScan raise hnsw.ef_search to 50 for this read.
  Result<std::vector<RetrievalResult>> similar =
      store_->FindSimilar(ctx_, query, (*near)[9].score, 50);
  ASSERT_THAT(similar, IsOk());
  EXPECT_GE(similar->size(), 10u);  // the ten best t3 rows at least
  for (const RetrievalResult& r : *similar) EXPECT_GE(r.score, (*near)[9].score);
}

// The usual duplicate check finds nothing similar; it must not walk the
// whole index to find that out.
TEST_F(MemoryPgStoreTest, FindSimilarReadsFewIndexEntriesWhenNothingIsSimilar) {
  // The "WHERE i > 0" refers to the outer row, which makes PostgreSQL run the subquery again for
  // each one. Without it the subquery could be evaluated once, giving all 5000 rows the same
  // random vector. The other bulk inserts depend on this too.
  Exec("INSERT INTO memories (content, embedding) "
       "SELECT 'row ' || i, (SELECT array_agg(random()::real - 0.5) FROM generate_series(1, 384) "
       "WHERE i > 0)::vector FROM generate_series(1, 5000) AS i");
  Exec("ANALYZE memories");
  // PostgreSQL's own counter of the entries that scans of the embedding index have returned.
  auto read = [&] {
    return std::stoll(Value("SELECT idx_tup_read FROM pg_stat_user_indexes "
                            "WHERE indexrelname = 'idx_memories_embedding'")
                          .value_or("0"));
  };
  // The wait below needs the counter to rise above this value, so the test also fails if the
  // search does not use the index at all.
  const int64_t before = read();
  Embedding query(384, 0.0f);
  for (size_t i = 0; i < query.size(); i += 2) query[i] = 1.0f;
  // Random vectors of 384 values score close to 0 against a fixed query, typically within about
  // 0.05, so none comes near 0.99. The limit of 1 needs no scan setting.
  Result<std::vector<RetrievalResult>> similar = store_->FindSimilar(ctx_, query, 0.99, 1);
  ASSERT_THAT(similar, IsOk());
  EXPECT_THAT(*similar, IsEmpty());
  // The statistics reach other sessions once the store's connection idles.
  ASSERT_TRUE(::ostrel::testing::Eventually([&] { return read() > before; }, std::chrono::seconds(30)));
  // The bound lies well above the 40 candidates of one plain scan and well below the 5000 rows
  // that a walk through the index could reach.
  EXPECT_LT(read() - before, 500);
}

TEST_F(MemoryPgStoreTest, UpdateChangesOnlyPresentFields) {
  struct Case {
    std::string name;
    memory::Update change;
    bool moves_updated_at;
    std::function<void(const Memory& before, const Memory& after)> check;
  };
  // Tags are optional in a change, so a list that is present but empty clears them. Embedding and
  // metadata have no such state: empty means "leave as it is", and a change holding only that
  // sends no statement and leaves the update time alone.
  const Case cases[] = {
      {"content", {.content = "changed"}, true,
       [](const Memory& b, const Memory& a) {
         EXPECT_EQ(a.content, "changed");
         EXPECT_EQ(a.tags, b.tags);
         EXPECT_EQ(a.confidence, b.confidence);
       }},
      {"empty tags clear", {.tags = std::vector<std::string>{}}, true,
       [](const Memory&, const Memory& a) { EXPECT_THAT(a.tags, IsEmpty()); }},
      {"type and confidence", {.type = "decision", .confidence = 0.25}, true,
       [](const Memory& b, const Memory& a) {
         EXPECT_EQ(a.type, "decision");
         EXPECT_EQ(a.confidence, 0.25);
         EXPECT_EQ(a.content, b.content);
       }},
      {"embedding and metadata", {.embedding = Axis(9), .metadata = {{"a", "b"}}}, true,
       [](const Memory&, const Memory& a) {
         EXPECT_EQ(a.embedding, Axis(9));
         EXPECT_EQ(a.metadata, (std::map<std::string, std::string>{{"a", "b"}}));
       }},
      {"empty metadata does nothing", {.metadata = {}}, false,
       [](const Memory& b, const Memory& a) { EXPECT_EQ(a, b); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new row, so no change carries over into the next case.
    const std::string id = Add("original", "fact", {"x", "y"}, 0.7, Axis(1));
    Exec("UPDATE memories SET updated_at = NOW() - INTERVAL '1 hour' WHERE id = '" + id + "'");
    Result<Memory> before = store_->Get(ctx_, id);
    ASSERT_THAT(before, IsOk());
    ASSERT_THAT(store_->Update(ctx_, id, &c.change), IsOk());
    Result<Memory> after = store_->Get(ctx_, id);
    ASSERT_THAT(after, IsOk());
    // The earlier time is read after the direct update above, so a difference can only come from
    // the store's Update.
    EXPECT_EQ(after->updated_at > before->updated_at, c.moves_updated_at);
    c.check(*before, *after);
  }

  // A change the table refuses comes back wrapped.
  const std::string id = Add("original");
  // Update, unlike Create, does not check the type itself. The refusal is the database's, with the
  // "update memory: " prefix.
  const memory::Update bad_type{.type = "bogus"};
  Status s = store_->Update(ctx_, id, &bad_type);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), ::testing::StartsWith("update memory: "));
}

TEST_F(MemoryPgStoreTest, UnknownAndMalformedIdsAreNotFound) {
  const memory::Update change{.content = "x"};
  const memory::Update nothing{};
  const std::string unknown = "6f1c3a52-4c57-4f7e-9c1e-2b3d4e5f6a7b";
  // The first id is well formed but names no row. The last two are near misses: one is a digit
  // short, the other has the right length but an "x" where the first hyphen belongs.
  for (const std::string& id : {unknown, std::string("not-a-uuid"), std::string(""),
                               std::string("6f1c3a52-4c57-4f7e-9c1e-2b3d4e5f6a7"),
                               std::string("6f1c3a52x4c57-4f7e-9c1e-2b3d4e5f6a7b")}) {
    SCOPED_TRACE(id);
    EXPECT_THAT(store_->Get(ctx_, id), ErrorIs(kErrNotFound));
    EXPECT_THAT(store_->Update(ctx_, id, &change), ErrorIs(kErrNotFound));
    EXPECT_THAT(store_->Delete(ctx_, id), ErrorIs(kErrNotFound));
    // Counting an access to a memory that does not exist succeeds, unlike the calls above:
    // IncrementAccess does not look at the number of rows changed.
    EXPECT_THAT(store_->IncrementAccess(ctx_, id), IsOk());
    // A change with nothing in it does not look the id up.
    EXPECT_THAT(store_->Update(ctx_, id, &nothing), IsOk());
    EXPECT_THAT(store_->Update(ctx_, id, nullptr), IsOk());
  }
  Result<Memory> r = store_->Get(ctx_, "not-a-uuid");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "memory: not found");

  // Malformed ids never reach the database.
  const int64_t acquired = pool_->Stats().acquire_count;
  (void)store_->Get(ctx_, "nope");
  (void)store_->Update(ctx_, "nope", &change);
  (void)store_->Delete(ctx_, "nope");
  (void)store_->IncrementAccess(ctx_, "nope");
  // An unchanged acquire count shows that the id check comes before a connection is taken, even
  // for an Update that has something to change.
  EXPECT_EQ(pool_->Stats().acquire_count, acquired);

  // Upper-case hexadecimal is still a UUID.
  const std::string id = Add("kept");
  // The id check accepts capitals and the database compares the UUID's value, so the upper-case
  // text reads and deletes the row created under the lower-case one.
  std::string upper = id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_THAT(store_->Get(ctx_, upper), IsOk());
  EXPECT_THAT(store_->Delete(ctx_, upper), IsOk());
  EXPECT_THAT(store_->Get(ctx_, id), ErrorIs(kErrNotFound));
}

TEST_F(MemoryPgStoreTest, IncrementAccessCountsAndMovesTimes) {
  const std::string id = Add("recalled");
  Exec("UPDATE memories SET updated_at = NOW() - INTERVAL '1 hour', "
       "last_access = NOW() - INTERVAL '1 hour' WHERE id = '" + id + "'");
  Result<Memory> before = store_->Get(ctx_, id);
  ASSERT_THAT(before, IsOk());
  ASSERT_THAT(store_->IncrementAccess(ctx_, id), IsOk());
  ASSERT_THAT(store_->IncrementAccess(ctx_, id), IsOk());
  Result<Memory> after = store_->Get(ctx_, id);
  ASSERT_THAT(after, IsOk());
  EXPECT_EQ(after->access_count, 2);
  EXPECT_GT(after->last_access, before->last_access);
  // The store's statement sets access_count and last_access only, so this expectation relies on
  // the table moving updated_at itself whenever a row is updated. DeleteIfUnchanged needs that to
  // notice a recall.
  EXPECT_GT(after->updated_at, before->updated_at);
}

// Recall counts an access on the memories it returns: the table keeps room
// on each page, so the new row version stays on its page, where no index
// gains an entry.
// One row a page is counted, so the check does not depend on when the page
// is pruned of the old versions.
TEST_F(MemoryPgStoreTest, AccessCountsStayOnTheRowsPages) {
  Exec("INSERT INTO memories (content, embedding) "
       "SELECT repeat('memory text ', 140) || i, (SELECT array_agg(random()::real - 0.5) "
       "FROM generate_series(1, 384) WHERE i > 0)::vector FROM generate_series(1, 40) AS i");
  // A ctid such as (3,1) names page 3, slot 1. Read as a point, its [0] is the page and its [1]
  // the slot, so this picks the row in the first slot of each page.
  auto rows = db().Query("SELECT id::text FROM memories WHERE (ctid::text::point)[1] = 1 ORDER BY id");
  ASSERT_THAT(rows, IsOk());
  ASSERT_GE(rows->size(), 2u);
  std::string ids;
  for (const auto& row : *rows) ids += (ids.empty() ? "'" : ",'") + row.at(0).value_or("") + "'";
  // Lists the page of each chosen row in id order, so that two such texts can be compared row by
  // row.
  const std::string pages = "SELECT string_agg((ctid::text::point)[0]::text, ',' ORDER BY id) FROM memories "
                            "WHERE id::text IN (" + ids + ")";
  const std::optional<std::string> before = Value(pages);
  // string_agg over no rows gives NULL, and two NULLs would compare equal below and prove nothing.
  ASSERT_TRUE(before.has_value());
  for (const auto& row : *rows) ASSERT_THAT(store_->IncrementAccess(ctx_, row.at(0).value_or("")), IsOk());
  // An update writes a new row version and so changes the slot. Only the pages are compared, as
  // they are what must stay the same.
  EXPECT_EQ(Value(pages), before);
}

TEST_F(MemoryPgStoreTest, DecayAndExpiryOnlyTouchInactiveMemories) {
  struct Row {
    std::string name;
    double confidence;
    int days_inactive;
    int access_count;
    double after_decay;  // DecayConfidence(30, 0.5, 0.3)
    bool expired;        // then DeleteExpired(0.3, 180, 2)
  };
  // Decay takes rows idle for more than 30 days and above the floor: 0.9 becomes 0.45, and 0.4
  // would become 0.2 but stops at 0.3. A row already below the floor stays at 0.1 and is not
  // lifted to it. Expiry then needs all three: confidence at most 0.3, more than 180 days idle,
  // and at most 2 accesses.
  const Row rows[] = {
      {"old and confident", 0.9, 200, 0, 0.45, false},
      {"old, decays to the floor", 0.4, 200, 1, 0.3, true},
      {"old, at the floor", 0.3, 200, 2, 0.3, true},
      {"old, below the floor", 0.1, 200, 0, 0.1, true},
      {"old but often recalled", 0.2, 200, 3, 0.2, false},
      {"inactive 100 days", 0.2, 100, 0, 0.2, false},
      {"recent", 0.9, 0, 0, 0.9, false},
  };
  std::map<std::string, std::string> ids;
  for (const Row& r : rows) {
    ids[r.name] = Add(r.name, "fact", {}, r.confidence);
    Exec("UPDATE memories SET last_access = NOW() - INTERVAL '" + std::to_string(r.days_inactive) +
         " days', access_count = " + std::to_string(r.access_count) + " WHERE id = '" +
         ids[r.name] + "'");
  }
  // Only the first two rows change; the others are at or below the floor, or recent.
  EXPECT_THAT(store_->DecayConfidence(ctx_, 30, 0.5, 0.3), ::ostrel::testing::IsOkAndHolds(2));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Result<Memory> m = store_->Get(ctx_, ids[r.name]);
    ASSERT_THAT(m, IsOk());
    EXPECT_DOUBLE_EQ(m->confidence, r.after_decay);
  }
  // Decay leaves last_access alone, so the row it has just brought down to 0.3 still counts as
  // idle for 200 days and is deleted in the same round.
  EXPECT_THAT(store_->DeleteExpired(ctx_, 0.3, 180, 2), ::ostrel::testing::IsOkAndHolds(3));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Result<Memory> m = store_->Get(ctx_, ids[r.name]);
    if (r.expired) {
      EXPECT_THAT(m, ErrorIs(kErrNotFound));
    } else {
      EXPECT_THAT(m, IsOk());
    }
  }
}

TEST_F(MemoryPgStoreTest, CancelledContextFailsWithItsError) {
  // The context is cancelled before the call, so the outcome does not depend on timing.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_THAT(store_->Count(ctx, nullptr), ErrorIs(kErrCanceled));
}

TEST(VectorTextTest, ShortestForms) {
  // VectorText has no special case for an empty vector. Create stores NULL for one because it goes
  // through VectorOrNull, and Update skips it.
  EXPECT_EQ(VectorText({}), "[]");
  // Each value is the shortest text that reads back as the same float, so 0.1f is "0.1" without
  // the digits a double would show. Exponents have at least two digits.
  EXPECT_EQ(VectorText({1.0f, -0.5f, 0.1f, 3e-8f}), "[1,-0.5,0.1,3e-08]");
}

TEST_F(MemoryPgStoreTest, DeleteIfUnchangedKeepsAMemoryTouchedSinceItWasRead) {
  const std::string id = Add("touched");
  Result<Memory> read = store_->Get(ctx_, id);
  ASSERT_THAT(read, IsOk());
  ASSERT_THAT(store_->IncrementAccess(ctx_, id), IsOk());  // a recall moves the update time
  // A stale time is an ordinary answer of false, not an error, and the row stays.
  EXPECT_THAT(store_->DeleteIfUnchanged(ctx_, id, read->updated_at), ::ostrel::testing::IsOkAndHolds(false));
  Result<Memory> again = store_->Get(ctx_, id);
  ASSERT_THAT(again, IsOk());
  EXPECT_THAT(store_->DeleteIfUnchanged(ctx_, id, again->updated_at), ::ostrel::testing::IsOkAndHolds(true));
  EXPECT_THAT(store_->Get(ctx_, id), ErrorIs(kErrNotFound));
  // The row is gone by now. This too gives false, as does the malformed id below, where Delete
  // would answer kErrNotFound.
  EXPECT_THAT(store_->DeleteIfUnchanged(ctx_, id, again->updated_at), ::ostrel::testing::IsOkAndHolds(false));
  EXPECT_THAT(store_->DeleteIfUnchanged(ctx_, "not-a-uuid", again->updated_at),
              ::ostrel::testing::IsOkAndHolds(false));
}

}  // namespace
}  // namespace ostrel::memory::postgres
