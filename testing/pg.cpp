#include "testing/pg.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <random>
#include <utility>

#include <pqxx/pqxx>

#include "testing/secret_scan.h"

namespace ostrel::testing {
namespace {

constexpr std::string_view kDefaultBinDir = "/usr/lib/postgresql/17/bin";

std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool ClusterRequired() { return Env("OSTREL_TEST_PG_REQUIRED") == "1"; }

std::string QuoteConnValue(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string PercentEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Lower-case letters, digits and single underscores, at most `max` bytes.
std::string SanitizeHint(std::string_view hint, size_t max) {
  std::string out;
  for (char c : hint) {
    if (out.size() >= max) break;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// "t_<hint>_<pid>_<n>_<random>": unique across the processes of a run and
// across runs that left a database behind.
std::string UniqueName(std::string_view hint) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%06x", rd() & 0xFFFFFFu);
  std::string name = "t_";
  if (std::string h = SanitizeHint(hint, 32); !h.empty()) name += h + "_";
  name += std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1)) + "_" + suffix;
  return name;
}

Status ExecIn(const PgParams& params, std::string_view sql, std::string_view what) {
  try {
    pqxx::connection conn{params.ConnInfo()};
    pqxx::nontransaction tx{conn};
    tx.exec(sql);
    return OkStatus();
  } catch (const std::exception& e) {
    return Fail(std::string(what) + ": " + e.what());
  }
}

}  // namespace

std::string PgParams::ConnInfo() const {
  std::string out = "host=" + QuoteConnValue(host) + " port=" + QuoteConnValue(std::to_string(port)) +
                    " user=" + QuoteConnValue(user);
  if (!password.empty()) out += " password=" + QuoteConnValue(password);
  out += " dbname=" + QuoteConnValue(dbname);
  return out;
}

std::string PgParams::Url() const {
  std::string out = "postgresql://" + PercentEncode(user);
  if (!password.empty()) out += ":" + PercentEncode(password);
  out += "@" + host + ":" + std::to_string(port) + "/" + PercentEncode(dbname);
  return out;
}

PgParams PgCluster::Admin(std::string dbname) const {
  return PgParams{.host = host, .port = port, .user = admin_user, .password = "", .dbname = std::move(dbname)};
}

PgParams PgCluster::PasswordRole(std::string dbname) const {
  return PgParams{
      .host = host, .port = port, .user = password_user, .password = password, .dbname = std::move(dbname)};
}

Result<PgCluster> TestClusterFromEnv() {
  const std::optional<std::string> port_text = Env("OSTREL_TEST_PG_PORT");
  if (!port_text) return Fail(kErrNoTestCluster);
  PgCluster cluster;
  const char* end = port_text->data() + port_text->size();
  auto [ptr, ec] = std::from_chars(port_text->data(), end, cluster.port);
  if (ec != std::errc() || ptr != end || cluster.port <= 0 || cluster.port > 65535) {
    return Fail("test cluster: OSTREL_TEST_PG_PORT is not a port: \"" + *port_text + "\"");
  }
  struct Field {
    const char* name;
    std::string* out;
  };
  const Field fields[] = {
      {"OSTREL_TEST_PG_HOST", &cluster.host},
      {"OSTREL_TEST_PG_USER", &cluster.admin_user},
      {"OSTREL_TEST_PG_PASSWORD_USER", &cluster.password_user},
      {"OSTREL_TEST_PG_PASSWORD", &cluster.password},
  };
  for (const Field& f : fields) {
    std::optional<std::string> value = Env(f.name);
    if (!value) return Fail(std::string("test cluster: ") + f.name + " is not set");
    *f.out = std::move(*value);
  }
  cluster.bin_dir = Env("OSTREL_TEST_PG_BIN").value_or(std::string(kDefaultBinDir));
  return cluster;
}

PgDatabase::PgDatabase(PgCluster cluster, std::string name)
    : cluster_(std::move(cluster)), name_(std::move(name)) {}

Result<std::unique_ptr<PgDatabase>> PgDatabase::Create(const PgCluster& cluster, Options options) {
  std::string name = UniqueName(options.name_hint);
  std::string sql = "CREATE DATABASE " + QuoteIdent(name);
  if (!options.copy_of.empty()) sql += " TEMPLATE " + QuoteIdent(options.copy_of);
  if (options.owned_by_password_role) sql += " OWNER " + QuoteIdent(cluster.password_user);
  // Copying the small template's files beats writing it all to the WAL.
  sql += " STRATEGY FILE_COPY";
  if (Status s = ExecIn(cluster.Admin(), sql, "test database: create " + name); !s) {
    return Fail(s.error());
  }
  return std::unique_ptr<PgDatabase>(new PgDatabase(cluster, std::move(name)));
}

PgDatabase::~PgDatabase() {
  if (Status s = Drop(); !s) std::fprintf(stderr, "%s\n", s.error().message().c_str());
}

Status PgDatabase::Drop() {
  if (dropped_) return OkStatus();
  dropped_ = true;
  return ExecIn(cluster_.Admin(), "DROP DATABASE IF EXISTS " + QuoteIdent(name_) + " WITH (FORCE)",
                "test database: drop " + name_);
}

Status PgDatabase::Exec(std::string_view sql) const {
  return ExecIn(AdminParams(), sql, "test database " + name_ + ": exec");
}

Result<std::vector<std::vector<std::optional<std::string>>>> PgDatabase::Query(
    std::string_view sql) const {
  try {
    pqxx::connection conn{AdminParams().ConnInfo()};
    pqxx::nontransaction tx{conn};
    pqxx::result result = tx.exec(sql);
    std::vector<std::vector<std::optional<std::string>>> rows;
    rows.reserve(result.size());
    for (const pqxx::row& row : result) {
      std::vector<std::optional<std::string>>& out = rows.emplace_back();
      out.reserve(row.size());
      for (const pqxx::field& field : row) {
        out.push_back(field.is_null() ? std::nullopt : std::optional<std::string>(field.c_str()));
      }
    }
    return rows;
  } catch (const std::exception& e) {
    return Fail("test database " + name_ + ": query: " + e.what());
  }
}

Result<std::optional<std::string>> PgDatabase::QueryValue(std::string_view sql) const {
  auto rows = Query(sql);
  if (!rows) return Fail(rows.error());
  if (rows->empty() || rows->front().empty()) {
    return Fail("test database " + name_ + ": query returned no value");
  }
  return std::move(rows->front().front());
}

Result<std::string> TemplateDatabase(const PgCluster& cluster, std::string_view key,
                                     const std::function<Status(const PgParams&)>& build) {
  const std::string name = "tmpl_" + SanitizeHint(key, 40);
  // Once a process has seen the template it stays: no lock round trip after.
  static std::mutex mu;
  static std::set<std::string> known;
  std::lock_guard lock(mu);
  const std::string known_key = cluster.host + ":" + std::to_string(cluster.port) + "/" + name;
  if (known.contains(known_key)) return name;
  const std::string building = name + "_building";
  try {
    // The session's advisory lock ends with the connection, also when a
    // builder dies half-way.
    pqxx::connection conn{cluster.Admin().ConnInfo()};
    pqxx::nontransaction tx{conn};
    tx.exec("SELECT pg_advisory_lock(hashtext(" + tx.quote(name) + "))");
    if (tx.exec("SELECT 1 FROM pg_database WHERE datname = " + tx.quote(name)).empty()) {
      const std::string dropBuilding = "DROP DATABASE IF EXISTS " + QuoteIdent(building) + " WITH (FORCE)";
      tx.exec(dropBuilding);
      tx.exec("CREATE DATABASE " + QuoteIdent(building) + " STRATEGY FILE_COPY");
      if (Status built = build(cluster.Admin(building)); !built) {
        tx.exec(dropBuilding);
        return Fail("test template " + name + ": " + built.error().message());
      }
      // Renaming and copying need the database to themselves; a pool the
      // build closed may still be hanging up.
      tx.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = " + tx.quote(building));
      tx.exec("ALTER DATABASE " + QuoteIdent(building) + " RENAME TO " + QuoteIdent(name));
    }
  } catch (const std::exception& e) {
    return Fail("test template " + name + ": " + e.what());
  }
  known.insert(known_key);
  return name;
}

Result<std::string> PgTest::DatabaseToCopy(const PgCluster&) { return std::string(); }

PgDatabase::Options PgTest::DatabaseOptions() const {
  PgDatabase::Options options;
  if (const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    options.name_hint = std::string(info->test_suite_name()) + "_" + info->name();
  }
  return options;
}

void PgTest::SetUp() {
  Result<PgCluster> cluster = TestClusterFromEnv();
  if (!cluster) {
    if (Is(cluster.error(), kErrNoTestCluster) && !ClusterRequired()) {
      GTEST_SKIP() << "no PostgreSQL test cluster: OSTREL_TEST_PG_PORT is not set; run through "
                      "scripts/test or `testing/pg_test_cluster run <test binary>`";
    }
    FAIL() << cluster.error().message()
           << (ClusterRequired() ? " (OSTREL_TEST_PG_REQUIRED=1)" : "");
  }
  PgDatabase::Options options = DatabaseOptions();
  Result<std::string> copy_of = DatabaseToCopy(*cluster);
  ASSERT_TRUE(copy_of.has_value()) << copy_of.error().message();
  options.copy_of = std::move(*copy_of);
  Result<std::unique_ptr<PgDatabase>> db = PgDatabase::Create(*cluster, std::move(options));
  ASSERT_TRUE(db.has_value()) << db.error().message();
  db_ = std::move(*db);
  SetTestDatabase(db_.get());
}

void PgTest::TearDown() {
  if (db_ == nullptr) return;
  // Server children that outlive the test body (members of a fixture) get
  // the rows they stored searched before the database goes.
  CaptureRowsOfLiveServers();
  SetTestDatabase(nullptr);
  Status dropped = db_->Drop();
  EXPECT_TRUE(dropped.has_value()) << dropped.error().message();
  db_.reset();
}

}  // namespace ostrel::testing
