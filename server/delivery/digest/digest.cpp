/*
 * Folds held outbox rows into digests. Start runs Process periodically on a thread of its own;
 * Process reads the held rows, groups them by category, and either releases a small group to
 * pending or submits one digest composed from it. Rows are marked as delivered only after the
 * router has accepted their digest, and the digest's key lets a later pass recognise one already
 * queued. Failures within a group are logged, and the pass goes on to the next group.
 */
#include "server/delivery/digest/digest.h"

#include <cctype>
#include <map>
#include <utility>

#include "lib/runtime/periodic.h"
#include "lib/runtime/utf8.h"
#include "server/db/errors.h"
#include "server/delivery/outbox/outbox.h"

namespace ostrel::delivery::digest {
namespace {

using namespace std::chrono_literals;

constexpr size_t kLineBytes = 100;

// One row's text on one line, cut where a character begins.
std::string Line(const std::string& body) {
  std::string text = body.empty() ? "(no content)" : body;
  // The limit applies to the text before the dots, so a cut line can reach 103 bytes.
  if (text.size() > kLineBytes) text = std::string(utf8::TruncateBytes(text, kLineBytes)) + "...";
  // Each break is replaced by one space, so "\r\n" gives two; a break left in would split the
  // numbered item over several lines.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

std::string Heading(const std::string& category) {
  if (category.empty()) return "General";
  std::string word = category;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

// Runs before options_ is initialised, as that member is const. A threshold of at least 1 also
// keeps the later cast to size_t from wrapping.
DigestProcessor::Options Normalised(DigestProcessor::Options o) {
  if (o.threshold < 1) o.threshold = 3;
  if (o.interval <= 0ns) o.interval = 1h;
  return o;
}

}  // namespace

OutboundDelivery ComposeDigest(const std::string& category, const std::vector<OutboxEntry>& rows) {
  const std::string word = Heading(category);
  const std::string count = std::to_string(rows.size());
  std::string lines;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) lines += "\n";
    lines += std::to_string(i + 1) + ". " + Line(rows[i].body);
  }
  return OutboundDelivery{.id = NewID(),
                          .category = std::string(kCategoryDigest),
                          .urgency = std::string(kUrgencyLow),
                          .title = word + " Digest (" + count + " items)",
                          .body = "**" + word + " Digest** (" + count + " items)\n\n" + lines};
}

DigestProcessor::DigestProcessor(Options options, outbox::OutboxStore& outbox, Submitter& router, log::Logger logger)
    : options_(Normalised(options)),
      outbox_(outbox),
      router_(router),
      log_(logger.Component("digest-processor")) {}

DigestProcessor::~DigestProcessor() { Stop(); }

void DigestProcessor::Start(const Context& ctx) {
  if (loop_.joinable()) return;
  auto [loop_ctx, cancel] = WithCancel(ctx);
  cancel_ = std::move(cancel);
  loop_ = std::jthread([this, loop_ctx] {
    RunPeriodic(loop_ctx, options_.interval, [this, &loop_ctx] {
      // The error ends here, in the log: a failed pass does not end the loop, and the next
      // interval tries again.
      if (Status st = Process(loop_ctx); !st) log_.Warn("digest processing failed", {{"error", st.error()}});
    });
  });
}

void DigestProcessor::Stop() {
  // Cancel must come before join, otherwise the join would wait on a loop nobody told to end.
  // Without a Start both checks are false and nothing happens.
  if (cancel_) cancel_();
  if (loop_.joinable()) loop_.join();
}

Status DigestProcessor::Process(const Context& ctx) {
  Result<std::vector<OutboxEntry>> held = outbox_.GetHeldForDigest(ctx);
  if (!held) return Fail(Wrap(held.error(), "get held entries"));
  std::map<std::string, std::vector<OutboxEntry>> groups;
  // Rows keep the order the store returned within their group, which the digest's numbering and
  // its key both depend on. A group exists only once a row is added, so rows.front() below is
  // valid.
  for (OutboxEntry& e : *held) groups[e.category].push_back(std::move(e));
  for (const auto& [category, rows] : groups) {
    const int64_t count = static_cast<int64_t>(rows.size());
    if (rows.size() < static_cast<size_t>(options_.threshold)) {
      for (const OutboxEntry& e : rows) {
        if (Status st = outbox_.ReleaseToPending(ctx, e.id); !st) {
          log_.Warn("failed to release entry to pending", {{"id", e.id}, {"error", st.error()}});
        }
      }
      log_.Info("released entries below digest threshold", {{"category", category}, {"count", count}});
      continue;
    }
    // The digest is keyed by its oldest row and names the rows it folds in:
    // when a crash came between its submission and the marks below, the
    // next pass finds it by its key and marks its rows instead of sending a
    // second digest of them.
    OutboundDelivery digest = ComposeDigest(category, rows);
    digest.idempotency_key = "digest:" + rows.front().id;
    nlohmann::json ids = nlohmann::json::array();
    for (const OutboxEntry& e : rows) ids.push_back(e.id);
    digest.structured_data = nlohmann::json{{"digest_of", std::move(ids)}};
    // The digest is copied, not moved, because its key is read again when the insert is refused.
    if (Status st = router_.Submit(ctx, digest); !st) {
      if (db::SqlState(st.error()) == db::kSqlStateUniqueViolation) {
        // Marks by key rather than by the current rows: the group may have gained rows since, and
        // those were not in the earlier digest.
        Result<int64_t> marked = outbox_.SetDigestedBy(ctx, digest.idempotency_key);
        if (!marked) {
          log_.Warn("failed to mark the rows of an earlier digest", {{"category", category}, {"error", marked.error()}});
        } else {
          log_.Info("digest already submitted; its rows marked", {{"category", category}, {"count", *marked}});
        }
        continue;
      }
      log_.Warn("failed to submit digest", {{"category", category}, {"error", st.error()}});
      continue;
    }
    // Marking before the submission would lose the rows if the process stopped in between.
    for (const OutboxEntry& e : rows) {
      if (Status st = outbox_.SetDeliveredViaDigest(ctx, e.id); !st) {
        log_.Warn("failed to mark entry as delivered_via_digest", {{"id", e.id}, {"error", st.error()}});
      }
    }
    log_.Info("digest composed and submitted", {{"category", category}, {"count", count}});
  }
  return OkStatus();
}

}  // namespace ostrel::delivery::digest
