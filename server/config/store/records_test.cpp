/*
 * Checks how secrets are masked, how a validation error behaves once wrapped, and which JSON
 * members the record types write out. The JSON cases convert records to an ordered object, so the
 * exact dumps also fix member order.
 */
#include "server/config/store/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace ostrel::config::store {
namespace {

using ::ostrel::testing::ErrorIs;

TEST(MaskSecretTest, OneAsteriskPerByteAtMostTwelve) {
  EXPECT_EQ(MaskSecret(""), "");
  EXPECT_EQ(MaskSecret("abc"), "***");
  // A single code point in two UTF-8 bytes, so two asterisks: the mask counts bytes, not
  // characters.
  EXPECT_EQ(MaskSecret("\xC3\xA9"), "**");
  EXPECT_EQ(MaskSecret(std::string(40, 'k')), "************");
}

TEST(ValidationErrorTest, WrapsTheSentinelAndKeepsTheRecord) {
  Error err = Wrap(MakeValidationError("llm.provider", "bad"), "config: set \"llm.provider\"");
  EXPECT_THAT(err, ErrorIs(kErrValidation));
  EXPECT_EQ(err.message(),
            "config: set \"llm.provider\": configstore: validation failed for llm.provider: bad");
  // The typed record has to be reachable through the wrapper, not only through the joined text.
  const ValidationError* v = err.As<ValidationError>();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->key, "llm.provider");
  EXPECT_EQ(v->message, "bad");
}

TEST(RecordJsonTest, OptionalFieldsLeftOutWhenAbsent) {
  Definition def;
  def.key = "a.b";
  def.category = "general";
  def.value_type = "string";
  nlohmann::ordered_json j = def;
  EXPECT_FALSE(j.contains("default_value"));
  EXPECT_FALSE(j.contains("env_var"));
  EXPECT_FALSE(j.contains("depends_on"));
  EXPECT_FALSE(j.contains("deprecated_msg"));
  // Unlike the optional members above, empty rules are still written, as {}.
  EXPECT_EQ(j["validation"], nlohmann::ordered_json::object());

  // Set but empty differs from absent: the member must appear, holding an empty string.
  def.default_value = "";
  def.env_var = "A_B";
  def.depends_on = DependsOnRule{"llm.provider", {"openai"}};
  def.validation["min"] = 1;
  j = def;
  EXPECT_EQ(j["default_value"], "");
  EXPECT_EQ(j["env_var"], "A_B");
  EXPECT_EQ(j["depends_on"].dump(), R"({"key":"llm.provider","values":["openai"]})");
  EXPECT_EQ(j["validation"].dump(), R"({"min":1})");

  ResolvedValue r;
  r.definition = def;
  r.state = ConfigState::kDepMissing;
  r.source = "default";
  j = r;
  EXPECT_EQ(j["state"], "dep_missing");
  EXPECT_FALSE(j.contains("version"));
  EXPECT_FALSE(j.contains("error"));

  ChangeRecord c;
  c.id = 7;
  c.key = "a.b";
  c.new_value = "x";
  c.version = 1;
  c.changed_by = "api";
  c.change_source = "api";
  j = c;
  EXPECT_FALSE(j.contains("old_value"));
  EXPECT_FALSE(j.contains("old_version"));
  EXPECT_FALSE(j.contains("reason"));
  // The JSON is a copy, so the newly set fields show only after another conversion.
  c.old_value = "w";
  c.old_version = 1;
  j = c;
  EXPECT_EQ(j["old_value"], "w");
  EXPECT_EQ(j["old_version"], 1);
}

}  // namespace
}  // namespace ostrel::config::store
