/*
 * Checks the tokenizer on small hand-written JSON descriptions whose ids can be followed by eye.
 * One shared description drives the encoding and normalising tests, with a short word limit and a
 * short maximum length so that both limits are reached by brief texts. The other tests parse their
 * own descriptions, to see broken ones refused and to see where special ids come from. Apart from
 * one path that doesn't exist, everything is parsed from strings in memory.
 */
#include "server/memory/embedding/tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/deep_json.h"

#include <memory>
#include <string>
#include <vector>

#include "testing/matchers.h"

namespace ostrel::memory::embedding {
namespace {

using ::ostrel::testing::IsOk;

// A tokenizer.json in the shape of the BERT models': a small vocabulary,
// words of at most 10 characters, at most 8 ids.
constexpr const char* kTokenizerJson = R"({
  "version": "1.0",
  "truncation": {"direction": "Right", "max_length": 8, "strategy": "LongestFirst", "stride": 0},
  "padding": null,
  "added_tokens": [
    {"id": 0, "content": "[PAD]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 1, "content": "[UNK]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 2, "content": "[CLS]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 3, "content": "[SEP]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 4, "content": "[MASK]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 21, "content": "cafe au lait", "single_word": true, "lstrip": false, "rstrip": false, "normalized": true, "special": false}
  ],
  "normalizer": {"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true,
                 "strip_accents": null, "lowercase": true},
  "pre_tokenizer": {"type": "BertPreTokenizer"},
  "post_processor": {
    "type": "TemplateProcessing",
    "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
               {"Sequence": {"id": "A", "type_id": 0}},
               {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
    "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]},
                       "[SEP]": {"id": "[SEP]", "ids": [3], "tokens": ["[SEP]"]}}
  },
  "model": {
    "type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
    "max_input_chars_per_word": 10,
    "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "[MASK]": 4, "the": 5,
              "cafe": 6, "naive": 7, "un": 8, "##want": 9, "##ed": 10, ",": 11, ".": 12,
              "!": 13, "中": 14, "国": 15, "hello": 16, "world": 17, "a": 18, "##a": 19,
              "unwant": 20, "cafe au lait": 21}
  }
})";

// Each expected list starts with 2 for [CLS] and ends with 3 for [SEP]. With a maximum of 8 that
// leaves room for six pieces.
TEST(WordPieceTokenizerTest, EncodesByTheTokenizerRules) {
  Result<std::unique_ptr<WordPieceTokenizer>> t = ParseTokenizer(kTokenizerJson);
  ASSERT_THAT(t, IsOk());
  struct Case {
    std::string name, text;
    std::vector<int64_t> want;
  };
  // Some cases meet two rules at once. Ten letters "a" pass the word limit and give "a" plus nine
  // "##a", which are then cut to six pieces: 18 and five times 19. Eleven letters exceed the limit
  // and give one unknown id. "[mask]" is no added token in lower case, so it splits into "[",
  // "mask" and "]", each unknown. In "xcafe au lait" the x touches the single-word token, so the
  // text falls apart into three unknown words.
  const Case cases[] = {
      {"empty", "", {2, 3}},
      {"lower case", "HELLO World", {2, 16, 17, 3}},
      {"accents stripped", "Café NAÏVE", {2, 6, 7, 3}},
      {"combining accent", "cafe\xCC\x81", {2, 6, 3}},
      {"punctuation split", "hello,world!", {2, 16, 11, 17, 13, 3}},
      {"cjk spaced", "hello中国world", {2, 16, 14, 15, 17, 3}},
      {"control and whitespace", "hello\tworld\x01\n", {2, 16, 17, 3}},
      {"no-break space separates", "hello\xC2\xA0world", {2, 16, 17, 3}},
      // Longest match first: "unwant" beats "un" + "##want".
      {"subwords", "unwanted", {2, 20, 10, 3}},
      {"unmatched tail makes the word unknown", "unwantedx", {2, 1, 3}},
      {"unknown word", "zebra the", {2, 1, 5, 3}},
      {"word at the length limit", "aaaaaaaaaa", {2, 18, 19, 19, 19, 19, 19, 3}},
      {"over-long word", "aaaaaaaaaaa", {2, 1, 3}},
      {"truncated to max_length", "the the the the the the the the the", {2, 5, 5, 5, 5, 5, 5, 3}},
      // Added tokens are found before the text is split.
      {"added token whole", "hello [MASK] world", {2, 16, 4, 17, 3}},
      {"added token inside a word", "hello[SEP]world", {2, 16, 3, 17, 3}},
      {"not normalized: case matters", "[mask]", {2, 1, 1, 1, 3}},
      {"normalized added token", "Café au LAIT", {2, 21, 3}},
      {"single word only", "xcafe au lait", {2, 1, 1, 1, 3}},
  };
  // One tokenizer serves all the cases, so this also shows that Encode carries nothing over from
  // one text to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((*t)->Encode(c.text), c.want);
  }
  EXPECT_EQ((*t)->max_length(), 8);
  // The description's padding is null, so this id comes from the vocabulary's [PAD] entry.
  EXPECT_EQ((*t)->pad_id(), 0);
}

TEST(WordPieceTokenizerTest, NormalizesLikeBert) {
  Result<std::unique_ptr<WordPieceTokenizer>> t = ParseTokenizer(kTokenizerJson);
  ASSERT_THAT(t, IsOk());
  // The cedilla is split off and dropped, the tab becomes a space, and the letters are lowered
  // last.
  EXPECT_EQ((*t)->Normalize("Ça\tVA\xE2\x80\x8B"), "ca va");  // zero-width space is a format char
  // Each ideograph gets a space on both sides and Normalize doesn't merge them, hence two spaces
  // in the middle.
  EXPECT_EQ((*t)->Normalize("日本"), " 日  本 ");
}

TEST(WordPieceTokenizerTest, RejectsMalformedFiles) {
  // Apart from the first two, each text is close to a minimal valid description and has one thing
  // wrong, so a refusal points at that one rule. The large whole numbers sit just past a type's
  // range: 18446744073709551615 is 2^64 - 1, too big for a signed 64-bit id, and 4294967296 is
  // 2^32, which fits 64 bits but not the 32-bit int used for max_length and would become 0 if it
  // were simply cut down.
  const std::string cases[] = {
      "not json",
      R"({"model": {"type": "BPE", "vocab": {}}})",
      R"({"model": {"type": "WordPiece", "vocab": {"a": 0}}})",  // no [UNK]
      R"({"model": {"type": "WordPiece", "vocab": {"[UNK]": 0}}})",  // no [CLS]
      // Numbers that are not whole or do not fit: json's own conversion of
      // these is undefined.
      R"({"model": {"type": "WordPiece", "vocab": {"[UNK]": 1.88889e+121, "[CLS]": 1, "[SEP]": 2}}})",
      R"({"model": {"type": "WordPiece", "vocab": {"[UNK]": 0.5, "[CLS]": 1, "[SEP]": 2}}})",
      R"({"model": {"type": "WordPiece", "vocab": {"[UNK]": 18446744073709551615, "[CLS]": 1, "[SEP]": 2}}})",
      R"({"model": {"type": "WordPiece", "max_input_chars_per_word": 1e300,
                    "vocab": {"[UNK]": 0, "[CLS]": 1, "[SEP]": 2}}})",
      R"({"model": {"type": "WordPiece", "vocab": {"[UNK]": 0, "[CLS]": 1, "[SEP]": 2}},
          "truncation": {"max_length": 1e300}})",
      R"({"model": {"type": "WordPiece", "vocab": {"[UNK]": 0, "[CLS]": 1, "[SEP]": 2}},
          "truncation": {"max_length": 4294967296}})",
      R"({"model": {"type": "WordPiece", "vocab": {"[UNK]": 0, "[CLS]": 1, "[SEP]": 2}},
          "padding": {"pad_id": -1e300}})",
      // A member nested 200,000 levels deep is refused before it is built.
      R"({"model": {"type": "WordPiece", "vocab": {"[UNK]": 0, "[CLS]": 1, "[SEP]": 2}}, "extra": )" +
          ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, ::ostrel::testing::DeepShape::kArrays) + "}",
      R"({"model": {"type": "WordPiece", "vocab": {"[UNK]": 0, "[CLS]": 1, "[SEP]": 2}}, "extra": )" +
          ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, ::ostrel::testing::DeepShape::kObjects) + "}",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    // Only the refusal is checked, not its wording, so error texts can change without touching
    // this test.
    EXPECT_FALSE(ParseTokenizer(c).has_value());
  }
  // This fails when the file is opened, before any parsing.
  EXPECT_FALSE(LoadTokenizer("/nonexistent/tokenizer.json").has_value());
}

// A special token whose own entry names no ids is looked up in the
// vocabulary; an entry that isn't an object the same.
TEST(WordPieceTokenizerTest, SpecialTokensWithoutIdsComeFromTheVocabulary) {
  // The misspelt "idS" must not be read as "ids": if it were, the encoded text would start with 7
  // instead of the vocabulary's 1. The description has no normaliser, so the text is matched in
  // the case it is written in.
  Result<std::unique_ptr<WordPieceTokenizer>> t = ParseTokenizer(R"({
    "model": {"type": "WordPiece", "vocab": {"[UNK]": 0, "[CLS]": 1, "[SEP]": 2, "the": 3}},
    "truncation": {"max_length": 4},
    "post_processor": {"type": "TemplateProcessing",
      "single": [{"SpecialToken": {"id": "[CLS]"}}, {"Sequence": {"id": "A"}}, {"SpecialToken": {"id": "[SEP]"}}],
      "special_tokens": {"[CLS]": {"id": "[CLS]", "idS": [7]}, "[SEP]": "not an object"}}})");
  ASSERT_THAT(t, IsOk());
  // A maximum of 4 less two special ids leaves room for two pieces, so the third "the" is cut
  // while the closing [SEP] stays.
  EXPECT_EQ((*t)->Encode("the the the"), (std::vector<int64_t>{1, 3, 3, 2}));
}

}  // namespace
}  // namespace ostrel::memory::embedding
