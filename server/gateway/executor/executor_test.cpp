#include "server/gateway/executor/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/gateway/loop/errors.h"
#include "server/gateway/loop/runctx/runctx.h"
#include "server/gateway/pipeline/stages.h"
#include "testing/matchers.h"

namespace ostrel::gateway::executor {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Notes the source each call reached the pipeline with.
class SourceStage final : public pipeline::Stage {
 public:
  explicit SourceStage(std::vector<std::string>& seen) : seen_(seen) {}
  Status Execute(const Context&, pipeline::CallContext& call) override {
    seen_.push_back(call.tool_name + "@" + call.source);
    return OkStatus();
  }
  std::string_view Name() const override { return "source"; }

 private:
  std::vector<std::string>& seen_;
};

class ExecutorTest : public ::testing::Test {
 protected:
  ExecutorTest()
      : builtin_({loop::ToolDef{.name = "echo",
                                .params_schema = {{"type", "object"}, {"required", {"message"}}},
                                .risk_level = "low"}}),
        plugin_({loop::ToolDef{.name = "weather"}, loop::ToolDef{.name = "leaky"}}),
        tools_({{.name = "builtin", .priority = 0, .registry = &builtin_},
                {.name = "plugin", .priority = 2, .registry = &plugin_}}),
        pipeline_(MakePipeline()),
        executor_(tools_, pipeline_, &bus_, log::Default()),
        sub_(*bus_.Subscribe({events::kToolStart, events::kToolEnd})) {}

  pipeline::Pipeline MakePipeline() {
    std::map<std::string, llm::tools::ExecutorFunc> funcs = {
        {"echo",
         [](const Context&, const json& args) -> Result<std::string> { return args.value("message", ""); }},
        {"weather", [](const Context&, const json&) -> Result<std::string> { return "sunny"; }},
        {"leaky",
         [](const Context&, const json&) -> Result<std::string> {
           return Fail(Error::Join({Error(loop::kErrToolFailed),
                                    Error("cannot reach postgres://admin:hunter2@db.internal:5432/main")}));
         }},
    };
    std::vector<std::unique_ptr<pipeline::Stage>> stages;
    stages.push_back(std::make_unique<SourceStage>(sources_seen_));
    stages.push_back(std::make_unique<pipeline::ValidateStage>());
    stages.push_back(std::make_unique<pipeline::ExecuteStage>(funcs, nullptr, std::chrono::nanoseconds(0)));
    stages.push_back(std::make_unique<pipeline::AuditStage>(&bus_));
    return pipeline::NewPipeline(log::Default(), std::move(stages));
  }

  std::vector<events::Event> Events() {
    std::vector<events::Event> out;
    while (std::optional<events::Event> e = sub_.TryReceive()) out.push_back(std::move(*e));
    return out;
  }

  Context RunCtx() {
    return loop::runctx::WithRunID(loop::runctx::WithSessionID(Context::Background(), "main-sess"), "run-7");
  }

  events::Bus bus_;
  registry::InMemory builtin_;
  registry::InMemory plugin_;
  registry::Composite tools_;
  std::vector<std::string> sources_seen_;
  pipeline::Pipeline pipeline_;
  PipelineExecutor executor_;
  events::Subscription sub_;
};

TEST_F(ExecutorTest, RunsTheCallThroughThePipeline) {
  EXPECT_THAT(executor_.Execute(RunCtx(), "echo", {{"message", "hello"}}), testing::IsOkAndHolds("hello"));
  std::vector<events::Event> events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, events::kToolStart);
  EXPECT_EQ(events[0].session_id, "main-sess");
  EXPECT_EQ(events[0].run_id, "run-7");
  const auto& start = std::get<events::ToolStartPayload>(events[0].payload);
  EXPECT_EQ(start.tool_name, "echo");
  EXPECT_THAT(start.call_id, MatchesRegex(R"(echo-[0-9]{6}\.[0-9]{3}-[0-9]+)"));
  EXPECT_EQ(start.args, R"({"message":"hello"})");
  const auto& end = std::get<events::ToolEndPayload>(events[1].payload);
  EXPECT_EQ(end.call_id, start.call_id);
  EXPECT_TRUE(end.success);
  EXPECT_EQ(end.output, "hello");

  EXPECT_THAT(executor_.Execute(RunCtx(), "weather", json::object()), testing::IsOkAndHolds("sunny"));
  EXPECT_THAT(sources_seen_, ElementsAre("echo@builtin", "weather@plugin"));
}

TEST_F(ExecutorTest, UnknownToolPublishesNothing) {
  EXPECT_THAT(executor_.Execute(RunCtx(), "nope", json::object()), testing::ErrorIs(loop::kErrToolNotFound));
  EXPECT_TRUE(Events().empty());
}

TEST_F(ExecutorTest, FailedCallIsClosedWithItsError) {
  Result<std::string> r = executor_.Execute(RunCtx(), "echo", json::object());  // "message" missing
  EXPECT_THAT(r, testing::ErrorIs(loop::kErrInvalidParams));
  std::vector<events::Event> events = Events();
  ASSERT_EQ(events.size(), 2u);
  const auto& start = std::get<events::ToolStartPayload>(events[0].payload);
  const auto& end = std::get<events::ToolEndPayload>(events[1].payload);
  EXPECT_EQ(end.call_id, start.call_id);
  EXPECT_FALSE(end.success);
  EXPECT_EQ(end.output, r.error().message());

  auto [done, cancel] = WithCancel(RunCtx());
  cancel();
  EXPECT_THAT(executor_.Execute(done, "echo", {{"message", "x"}}), testing::ErrorIs(kErrCanceled));
  events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(std::get<events::ToolEndPayload>(events[1].payload).success);
  EXPECT_EQ(std::get<events::ToolEndPayload>(events[1].payload).output, "context canceled");
}

TEST_F(ExecutorTest, ToolErrorsAreRedactedForThePersona) {
  persona::Context audience;
  audience.capabilities.redaction_policy.strip_error_internals = true;
  const Context ctx = loop::runctx::WithPersonaContext(RunCtx(), audience);
  Result<std::string> r = executor_.Execute(ctx, "leaky", json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::Not(::testing::HasSubstr("hunter2")));
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("[connection string redacted]"));
  EXPECT_THAT(r, testing::ErrorIs(loop::kErrToolFailed));  // the kind is kept
  std::vector<events::Event> events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(std::get<events::ToolEndPayload>(events[1].payload).output, ::testing::Not(::testing::HasSubstr("hunter2")));

  // Without a persona policy the text stays as it was.
  Result<std::string> plain = executor_.Execute(RunCtx(), "leaky", json::object());
  ASSERT_FALSE(plain.has_value());
  EXPECT_THAT(plain.error().message(), ::testing::HasSubstr("hunter2"));
}

TEST(NewCallIDTest, UniqueWithinOneMillisecond) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.insert(NewCallID("read_file"));
  EXPECT_EQ(ids.size(), 1000u);
}

}  // namespace
}  // namespace ostrel::gateway::executor
