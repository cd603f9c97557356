/*
 * Checks the context functions in three situations: nothing stored, every fact stored and read
 * through a further child, and a parent cancelled after it was detached. Each test starts from its
 * own Background() context, so their order does not matter.
 */
#include "server/gateway/loop/runctx/runctx.h"

#include <chrono>

#include <gtest/gtest.h>

#include "server/persona/resolver.h"

namespace ostrel::gateway::loop::runctx {
namespace {

TEST(RunCtxTest, MissingFactsReadAsEmpty) {
  Context ctx = Context::Background();
  EXPECT_EQ(SessionIDFromContext(ctx), "");
  EXPECT_EQ(RunIDFromContext(ctx), "");
  EXPECT_EQ(ChannelNameFromContext(ctx), "");
  EXPECT_EQ(RecipientIDFromContext(ctx), "");
  EXPECT_EQ(PersonaContextFromContext(ctx), nullptr);
  EXPECT_TRUE(ConversationContextFromContext(ctx).empty());
  EXPECT_FALSE(IsEscalateToOwner(ctx));
  EXPECT_FALSE(IsEscalationApproved(ctx));
}

TEST(RunCtxTest, StoredFactsReadBackThroughChildren) {
  persona::Context sender = persona::OwnerContext("web", "", "u1", "");
  Context ctx = WithSessionID(Context::Background(), "main-s");
  ctx = WithRunID(ctx, "r1");
  ctx = WithChannelName(ctx, "telegram:main");
  ctx = WithRecipientID(ctx, "42");
  ctx = WithPersonaContext(ctx, sender);
  ctx = WithContextMessages(ctx, {{"user", "hi"}});
  ctx = AddEscalationApproved(WithEscalateToOwner(ctx));
  // This child stores nothing itself, so each read below has to find its value in an ancestor.
  auto [child, cancel] = WithCancel(ctx);

  EXPECT_EQ(SessionIDFromContext(child), "main-s");
  EXPECT_EQ(RunIDFromContext(child), "r1");
  EXPECT_EQ(ChannelNameFromContext(child), "telegram:main");
  EXPECT_EQ(RecipientIDFromContext(child), "42");
  // ASSERT stops the test on null, because the next line dereferences the pointer.
  ASSERT_NE(PersonaContextFromContext(child), nullptr);
  EXPECT_EQ(*PersonaContextFromContext(child), sender);
  EXPECT_EQ(ConversationContextFromContext(child), (std::vector<ContextMessage>{{"user", "hi"}}));
  EXPECT_TRUE(IsEscalateToOwner(child));
  EXPECT_TRUE(IsEscalationApproved(child));
  cancel();
}

TEST(RunCtxTest, DetachedKeepsValuesButNotCancellation) {
  // The hour gives the parent a deadline for Detached to drop, and is too long to expire during
  // the test.
  auto [parent, cancel] = WithTimeout(WithRunID(Context::Background(), "r1"), std::chrono::hours(1));
  Context detached = Detached(parent);
  // Cancelling after the detached context exists shows that a later cancel does not reach it
  // either.
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Err().has_value());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_EQ(RunIDFromContext(detached), "r1");
}

}  // namespace
}  // namespace ostrel::gateway::loop::runctx
