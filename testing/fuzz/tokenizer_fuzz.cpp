// The WordPiece tokenizer. The input's text (before its first zero byte) is
// encoded by a small BERT tokenizer: the ids are at most the maximum length,
// open with [CLS], close with [SEP] and are all in the vocabulary. The rest
// of the input is read as a tokenizer.json; one that loads encodes the text
// too.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "server/memory/embedding/tokenizer.h"
#include "testing/fuzz/fuzz_support.h"

namespace embedding = ostrel::memory::embedding;
using ostrel::fuzz::Check;

namespace {

constexpr const char* kTokenizerJson = R"({
  "truncation": {"direction": "Right", "max_length": 16},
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
    "max_input_chars_per_word": 12,
    "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "the": 4, "cafe": 5, "un": 6,
              "##want": 7, "##ed": 8, ",": 9, ".": 10, "中": 11, "a": 12, "##a": 13, "##é": 14}
  }
})";
constexpr int64_t kVocabSize = 15;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [text_part, json_part] = ostrel::fuzz::SplitAtNul(data, size);
  const ostrel::fuzz::ExactText text_exact(text_part), json_exact(json_part);
  const std::string_view text = text_exact;
  const std::string_view tokenizer_json = json_exact;

  static const std::unique_ptr<embedding::WordPieceTokenizer> bert = [] {
    ostrel::Result<std::unique_ptr<embedding::WordPieceTokenizer>> t = embedding::ParseTokenizer(kTokenizerJson);
    Check(t.has_value());
    return std::move(*t);
  }();
  const std::vector<int64_t> ids = bert->Encode(text);
  Check(ids.size() >= 2 && ids.size() <= static_cast<size_t>(bert->max_length()));
  Check(ids.front() == 2 && ids.back() == 3);
  for (int64_t id : ids) Check(id >= 0 && id < kVocabSize);
  (void)bert->Normalize(text);

  if (tokenizer_json.empty()) return 0;
  ostrel::Result<std::unique_ptr<embedding::WordPieceTokenizer>> own = embedding::ParseTokenizer(tokenizer_json);
  if (!own) return 0;
  (void)(*own)->Encode(text);
  (void)(*own)->Normalize(text);
  return 0;
}
