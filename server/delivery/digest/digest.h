#pragma once

// The digest processor: every interval it gathers the notifications the
// router held because of a rate limit ("held_for_digest") and, per category,
// lets a group smaller than the threshold go out one by one, or replaces a
// larger one by one "digest" notification submitted through the router.
//
// Start and Stop from one thread; the loop runs on a thread of its own.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/delivery/delivery.h"

namespace ostrel::delivery::outbox {
class OutboxStore;
}  // namespace ostrel::delivery::outbox

namespace ostrel::delivery::digest {

// The digest of `rows` of `category` (in order): category "digest", urgency
// "low", title "<Word> Digest (<n> items)", body "**<Word> Digest** (<n>
// items)", a blank line and one line "<i>. <text>" per row. Word is the
// category with its first letter upper-cased ("General" for none); a text
// longer than 100 bytes is cut at a character boundary at most 100 bytes in
// and followed by "...", line breaks become spaces, an empty body reads
// "(no content)". A fresh id; no key, origin, target, session or run.
OutboundDelivery ComposeDigest(const std::string& category, const std::vector<OutboxEntry>& rows);

class DigestProcessor {
 public:
  struct Options {
    int threshold = 3;  // rows of a category that make a digest; < 1 gives 3
    std::chrono::nanoseconds interval = std::chrono::hours(1);  // <= 0 gives 1 h
  };
  // `outbox` and `router` must outlive the processor.
  DigestProcessor(Options options, outbox::OutboxStore& outbox, Submitter& router, log::Logger logger);
  DigestProcessor(const DigestProcessor&) = delete;
  DigestProcessor& operator=(const DigestProcessor&) = delete;
  ~DigestProcessor();  // Stop()

  // Starts the loop; the first pass comes one interval after. Once.
  void Start(const Context& ctx);
  // Cancels the loop and waits for it. A second call does nothing.
  void Stop();

  // One pass: "get held entries: ..." when the rows cannot be read; failures
  // of single rows and of a submission are logged and leave the rows held.
  [[nodiscard]] Status Process(const Context& ctx);

 private:
  const Options options_;
  outbox::OutboxStore& outbox_;
  Submitter& router_;
  const log::Logger log_;
  CancelFunc cancel_;
  std::jthread loop_;  // last
};

}  // namespace ostrel::delivery::digest
