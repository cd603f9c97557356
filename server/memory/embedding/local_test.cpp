/*
 * Runs the local embedder against a fake model hub and a temporary models directory, checking what
 * gets installed, what is embedded and how failures read. The fixture starts a hub holding a tiny
 * model, and Options() points an embedder at that hub and at the test's own directory. Most tests
 * go through NewLocal, which installs the model if needed and then opens it, while one opens a
 * model directory straight through OpenLocal. Results are judged by the files left on disk, the
 * requests the hub counted, the chunk sizes reported through a callback, and the vectors
 * themselves.
 */
#include "server/memory/embedding/local.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/deep_json.h"
#include "testing/fakes/modelhub/fake_model_hub.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel::memory::embedding {
namespace {

namespace fs = std::filesystem;
using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::FakeModelHub;
using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// With the error_code overload, a directory that can't be opened gives an end iterator, not an
// exception. An empty result therefore means "missing or empty", which is what the failed-install
// tests want. Dot names are listed too, so leftover partial directories show up. The order is
// unspecified, so compare several entries without order.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

double Norm(const Embedding& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

// Vectors of different sizes count as 1e9 apart, so a size mismatch fails every "less than" check
// instead of reading past the shorter one. Otherwise the result is the largest gap in a single
// component.
double MaxDiff(const Embedding& a, const Embedding& b) {
  if (a.size() != b.size()) return 1e9;
  double d = 0;
  for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(static_cast<double>(a[i] - b[i])));
  return d;
}

class LocalEmbedderTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can take a filled, running
  // hub for granted.
  void SetUp() override {
    ASSERT_THAT(hub_.AddModelFrom(::ostrel::testing::TinyModelDir()), IsOk());
    ASSERT_THAT(hub_.Start(), IsOk());
  }

  LocalOptions Options() {
    LocalOptions o;
    o.models_dir = models_dir();
    o.hub.base_url = hub_.base_url();
    // A short delay keeps the tests that go through several attempts quick.
    o.hub.retry_delay = std::chrono::milliseconds(10);
    // The callback captures the fixture, so an embedder must not outlive it; embedders held in a
    // test's local variables are gone before the fixture is. The lock covers calls from another
    // thread.
    o.on_chunk = [this](size_t n) {
      std::lock_guard lock(mu_);
      chunks_.push_back(n);
    };
    return o;
  }
  fs::path models_dir() const { return tmp_.Path("models"); }
  fs::path model_dir() const { return models_dir() / "BAAI_bge-small-en-v1.5"; }

  // A failure is recorded without stopping the test, and null comes back, so callers assert on the
  // pointer before using it.
  std::unique_ptr<LocalEmbedder> Open() {
    Result<std::unique_ptr<LocalEmbedder>> e = NewLocal(ctx_, Options());
    EXPECT_THAT(e, IsOk());
    return e ? std::move(*e) : nullptr;
  }

  std::vector<size_t> chunks() {
    std::lock_guard lock(mu_);
    return chunks_;
  }

  const Context ctx_ = Context::Background();
  ::ostrel::testing::TempDir tmp_;
  FakeModelHub hub_;
  std::mutex mu_;
  std::vector<size_t> chunks_;
};

TEST_F(LocalEmbedderTest, FirstStartDownloadsAndSecondMakesNoRequest) {
  std::unique_ptr<LocalEmbedder> e = Open();
  ASSERT_NE(e, nullptr);
  EXPECT_THAT(Entries(model_dir()), UnorderedElementsAre("model.onnx", "tokenizer.json", "config.json"));
  EXPECT_EQ(hub_.requests_for("onnx/model.onnx"), 2);  // the hub's redirect, then the file
  EXPECT_EQ(hub_.requests_for("onnx/model_quantized.onnx"), 0);
  EXPECT_THAT(Entries(models_dir()), ElementsAre("BAAI_bge-small-en-v1.5"));  // nothing left over
  // The mask drops the special mode bits, leaving exactly 0700: the owner has full access, group
  // and others none.
  EXPECT_EQ(fs::status(models_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  e->Close();

  // The two checks work together: the request count must not move, and opening must succeed with
  // no hub running, so the second start can rest on nothing but the files on disk.
  const int before = hub_.requests();
  hub_.Stop();  // not even a connection is attempted
  std::unique_ptr<LocalEmbedder> again = Open();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(hub_.requests(), before);
  EXPECT_THAT(again->Embed(ctx_, "hello"), IsOk());
}

TEST_F(LocalEmbedderTest, VectorsAreUnitLengthAndDeterministic) {
  std::unique_ptr<LocalEmbedder> e = Open();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Dimensions(), 384);
  // Each text has a part: 0 and 2 are the same and must match, 1 differs and must not, 3 is empty
  // and 4 is the single space it should equal.
  Result<std::vector<Embedding>> got =
      e->EmbedBatch(ctx_, {"the cat sat", "owner prefers dark mode", "the cat sat", "", " "});
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->size(), 5u);
  for (const Embedding& v : *got) {
    EXPECT_EQ(v.size(), 384u);
    EXPECT_NEAR(Norm(v), 1.0, 1e-5);
  }
  EXPECT_EQ((*got)[0], (*got)[2]);
  // Without this check a model that gave one constant vector would pass the equality tests.
  EXPECT_GT(MaxDiff((*got)[0], (*got)[1]), 1e-3);
  EXPECT_EQ((*got)[3], (*got)[4]);  // an empty text is embedded as " "

  // Padding does not leak into the pooled vector: a short text alone and next
  // to a long one give the same vector.
  Result<Embedding> alone = e->Embed(ctx_, "the cat sat");
  ASSERT_THAT(alone, IsOk());
  // A tolerance and not equality, since a different batch shape may round floating-point sums
  // differently.
  EXPECT_LT(MaxDiff(*alone, (*got)[0]), 1e-6);

  got = e->EmbedBatch(ctx_, {});
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(got->empty());
}

TEST_F(LocalEmbedderTest, RunsChunksOfThirtyTwo) {
  std::unique_ptr<LocalEmbedder> e = Open();
  ASSERT_NE(e, nullptr);
  std::vector<std::string> texts;
  for (int i = 0; i < 70; ++i) texts.push_back("memory " + std::to_string(i));
  // Drops any chunk reported while the embedder was opening, so the list checked below comes from
  // this batch alone.
  chunks_.clear();
  Result<std::vector<Embedding>> got = e->EmbedBatch(ctx_, texts);
  ASSERT_THAT(got, IsOk());
  // 70 texts make two full chunks of 32 and a last one of 70 - 64 = 6.
  EXPECT_THAT(chunks(), ElementsAre(32, 32, 6));
  ASSERT_EQ(got->size(), 70u);
  // These indexes sit on the chunk edges: 0 and 31 are the ends of the first chunk, 32 opens the
  // second and 69 closes the last. A result written at the wrong offset would differ from the text
  // embedded alone.
  for (int i : {0, 31, 32, 69}) {
    SCOPED_TRACE(i);
    Result<Embedding> one = e->Embed(ctx_, texts[i]);
    ASSERT_THAT(one, IsOk());
    EXPECT_LT(MaxDiff(*one, (*got)[i]), 1e-6);
  }
}

TEST_F(LocalEmbedderTest, ClosedAndCancelledFailures) {
  std::unique_ptr<LocalEmbedder> e = Open();
  ASSERT_NE(e, nullptr);
  auto [cancelled, cancel] = WithCancel(ctx_);
  // Cancelling before the call makes the outcome independent of timing.
  cancel();
  Result<std::vector<Embedding>> r = e->EmbedBatch(cancelled, {"a"});
  EXPECT_THAT(r, ErrorIs(kErrCanceled));
  // Callers must be able to tell a cancelled request from a failed embedding, so the cancel error
  // must not also match the embedding one.
  EXPECT_FALSE(Is(r.error(), kErrEmbeddingFailed));

  e->Close();
  // Closing twice must be harmless.
  e->Close();
  Result<Embedding> closed = e->Embed(ctx_, "a");
  ASSERT_FALSE(closed.has_value());
  EXPECT_THAT(closed, ErrorIs(kErrEmbeddingFailed));
  EXPECT_EQ(closed.error().message(), "memory: embedding failed: embedder is closed");
}

TEST_F(LocalEmbedderTest, FeedsOnlyTheInputsTheGraphDeclares) {
  // Opened from its directory with default options, so the fixture's hub and models directory are
  // not passed in.
  Result<std::unique_ptr<LocalEmbedder>> e =
      OpenLocal(::ostrel::testing::TinyModelTwoInputsDir(), LocalOptions{});
  ASSERT_THAT(e, IsOk());
  Result<Embedding> v = (*e)->Embed(ctx_, "hello world");
  ASSERT_THAT(v, IsOk());
  EXPECT_NEAR(Norm(*v), 1.0, 1e-5);
}

TEST_F(LocalEmbedderTest, CutDownloadLeavesNothingAndTheNextStartInstalls) {
  hub_.CutFile("onnx/model.onnx");
  Result<std::unique_ptr<LocalEmbedder>> e = NewLocal(ctx_, Options());
  ASSERT_FALSE(e.has_value());
  EXPECT_THAT(e.error().message(),
              StartsWith("ensure embedding model: download model BAAI/bge-small-en-v1.5: "));
  EXPECT_EQ(hub_.requests_for("onnx/model.onnx"), 10);  // 5 attempts, each redirected
  EXPECT_TRUE(Entries(models_dir()).empty());

  // Lifts the cut. The same hub and directory are used again, so this also shows that the failed
  // install left nothing in the way.
  hub_.CutFile("onnx/model.onnx", false);
  std::unique_ptr<LocalEmbedder> ok = Open();
  ASSERT_NE(ok, nullptr);
  EXPECT_THAT(ok->Embed(ctx_, "hello"), IsOk());
}

TEST_F(LocalEmbedderTest, InterruptedInstallIsClearedByTheNext) {
  // What a killed process leaves: a temporary directory with a whole
  // model.onnx, and an old-style copy that stopped before model.onnx.
  tmp_.WriteFile("models/.BAAI_bge-small-en-v1.5.partial-0123/model.onnx", "half");
  // The model's directory now exists without model.onnx, so its mere presence must not be taken
  // for a finished install.
  tmp_.WriteFile("models/BAAI_bge-small-en-v1.5/config.json", "{}");
  std::unique_ptr<LocalEmbedder> e = Open();
  ASSERT_NE(e, nullptr);
  EXPECT_THAT(Entries(models_dir()), ElementsAre("BAAI_bge-small-en-v1.5"));
  EXPECT_THAT(Entries(model_dir()), UnorderedElementsAre("model.onnx", "tokenizer.json", "config.json"));
}

// Another process (the desktop's server beside a command-line one) is
// filling its temporary directory: this install leaves it alone.
TEST_F(LocalEmbedderTest, InstallInProgressElsewhereIsLeftAlone) {
  const fs::path other = models_dir() / ".BAAI_bge-small-en-v1.5.partial-beef";
  tmp_.WriteFile("models/.BAAI_bge-small-en-v1.5.partial-beef/model.onnx", "half");
  const fs::path lock = fs::path(other.string() + ".lock");
  // The partial directory is written first because O_CREAT makes the file but not its parent
  // directory.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // flock locks belong to the open file description, so a second open of this file conflicts even
  // within one process. That lets the test stand in for another process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::unique_ptr<LocalEmbedder> e = Open();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(fs::exists(other / "model.onnx"));
  EXPECT_THAT(Entries(models_dir()),
              UnorderedElementsAre("BAAI_bge-small-en-v1.5", ".BAAI_bge-small-en-v1.5.partial-beef",
                                   ".BAAI_bge-small-en-v1.5.partial-beef.lock"));
  ::close(fd);
}

// A hub or proxy that answers with an error page and status 200: the page
// is not installed as the model, so the next start downloads again.
TEST_F(LocalEmbedderTest, DownloadThatIsNoModelIsNotInstalled) {
  hub_.AddFile("onnx/model.onnx", "<!DOCTYPE html><html><body>Service unavailable</body></html>");
  Result<std::unique_ptr<LocalEmbedder>> e = NewLocal(ctx_, Options());
  ASSERT_FALSE(e.has_value());
  // The text shows that the transfer went through and the failure came when the file was tried as
  // a model.
  EXPECT_THAT(e.error().message(), StartsWith("ensure embedding model: download model BAAI/bge-small-en-v1.5: "
                                              "verify downloaded model: create inference session: "));
  EXPECT_TRUE(Entries(models_dir()).empty());

  ASSERT_THAT(hub_.AddModelFrom(::ostrel::testing::TinyModelDir()), IsOk());
  std::unique_ptr<LocalEmbedder> ok = Open();
  ASSERT_NE(ok, nullptr);
  EXPECT_THAT(ok->Embed(ctx_, "hello"), IsOk());
}

TEST_F(LocalEmbedderTest, DownloadFailures) {
  struct Case {
    std::string name;
    std::function<void(FakeModelHub&)> setup;
    std::string want;  // in the error text
  };
  const Case cases[] = {
      {"onnx file missing from the repository",
       [](FakeModelHub& h) { h.OmitFile("onnx/model.onnx"); }, "onnx/model.onnx not found"},
      {"server errors on every attempt", [](FakeModelHub& h) { h.FailNext(1000); }, "status 503"},
      {"a listing with a member nested 200,000 levels",
       [](FakeModelHub& h) {
         h.AddListingMember("cardData", ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels,
                                                                    ::ostrel::testing::DeepShape::kObjects));
       },
       "malformed repository listing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own hub, so one case's faults don't reach the next. The models directory
    // is shared, and the check that it is empty at the end of each case also gives the next a
    // clean start.
    FakeModelHub hub;
    ASSERT_THAT(hub.AddModelFrom(::ostrel::testing::TinyModelDir()), IsOk());
    c.setup(hub);
    ASSERT_THAT(hub.Start(), IsOk());
    LocalOptions o = Options();
    o.hub.base_url = hub.base_url();
    Result<std::unique_ptr<LocalEmbedder>> e = NewLocal(ctx_, o);
    ASSERT_FALSE(e.has_value());
    EXPECT_THAT(e.error().message(),
                StartsWith("ensure embedding model: download model BAAI/bge-small-en-v1.5: "));
    EXPECT_THAT(e.error().message(), HasSubstr(c.want));
    EXPECT_TRUE(Entries(models_dir()).empty());
  }
}

TEST_F(LocalEmbedderTest, RetriesPassingServerErrors) {
  hub_.FailNext(4);  // four failed listings, then the fifth attempt succeeds
  std::unique_ptr<LocalEmbedder> e = Open();
  ASSERT_NE(e, nullptr);
}

TEST_F(LocalEmbedderTest, UnreachableHub) {
  // The address is saved before the hub stops and set by hand below, so the test doesn't depend on
  // what base_url() gives for a stopped hub.
  const std::string url = hub_.base_url();
  hub_.Stop();
  LocalOptions o = Options();
  o.hub.base_url = url;
  Result<std::unique_ptr<LocalEmbedder>> e = NewLocal(ctx_, o);
  ASSERT_FALSE(e.has_value());
  EXPECT_THAT(e.error().message(),
              StartsWith("ensure embedding model: download model BAAI/bge-small-en-v1.5: "));
  EXPECT_FALSE(fs::exists(model_dir()));
}

}  // namespace
}  // namespace ostrel::memory::embedding
