#pragma once

// WordPieceTokenizer turns texts into the token ids a BERT-style embedding
// model reads, driven by the model's "tokenizer.json": the BERT normaliser
// (clean text, spaces around CJK characters, lower case, accents stripped
// after canonical decomposition), the BERT pre-tokeniser (whitespace, then
// every punctuation character a word of its own), greedy longest-match
// WordPiece with its continuing-subword prefix and its word-length limit, and
// the "[CLS] … [SEP]" template with truncation to the model's maximum. The
// file's added tokens ("[SEP]", "[MASK]", …) are found in the text first and
// become their own ids: those marked "normalized" in the normalised text,
// the others in the text as given.
//
// Immutable after LoadTokenizer: safe from any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/runtime/error.h"

namespace ostrel::memory::embedding {

// Used when tokenizer.json sets no truncation: the position limit of the
// BERT models this tokenizer serves.
inline constexpr int kDefaultMaxLength = 512;

class WordPieceTokenizer {
 public:
  // The ids of `text` in the single-sequence template, at most max_length()
  // of them (the word pieces are cut, the closing special token kept).
  std::vector<int64_t> Encode(std::string_view text) const;

  // The normalised text (for tests and diagnostics).
  std::string Normalize(std::string_view text) const;

  int max_length() const { return max_length_; }
  int64_t pad_id() const { return pad_id_; }

 private:
  friend Result<std::unique_ptr<WordPieceTokenizer>> ParseTokenizer(std::string_view json);
  WordPieceTokenizer() = default;
  void AppendWordPieces(const std::u32string& word, std::vector<int64_t>& out) const;
  // The ids of a text with no added token of the given kind left to find:
  // `normalized` false, the text as given; true, the normalised text.
  void AppendText(std::string_view text, bool normalized, std::vector<int64_t>& out) const;
  // Pre-tokenised word pieces of normalised text.
  void AppendWords(std::string_view normalized_text, std::vector<int64_t>& out) const;

  // A token of the file's "added_tokens".
  struct AddedToken {
    std::string content;
    int64_t id = 0;
    bool normalized = false;   // matched in the normalised text
    bool single_word = false;  // only where no letter or digit touches it
  };

  // Normaliser switches.
  bool normalize_ = false;
  bool clean_text_ = true;
  bool handle_chinese_chars_ = true;
  bool strip_accents_ = true;
  bool lowercase_ = true;
  // WordPiece model.
  std::unordered_map<std::string, int64_t> vocab_;
  int64_t unk_id_ = 0;
  std::string continuing_prefix_ = "##";
  size_t max_input_chars_per_word_ = 100;
  // Template and limits.
  std::vector<int64_t> prefix_ids_;  // before the sequence: [CLS]
  std::vector<int64_t> suffix_ids_;  // after it: [SEP]
  int max_length_ = kDefaultMaxLength;
  int64_t pad_id_ = 0;
  std::vector<AddedToken> added_;  // longest content first
};

// Reads a tokenizer.json text. Fails when it is not JSON, has no WordPiece
// model, or names special tokens that are not in the vocabulary.
[[nodiscard]] Result<std::unique_ptr<WordPieceTokenizer>> ParseTokenizer(std::string_view json);
// Reads the file at `path`; errors name it.
[[nodiscard]] Result<std::unique_ptr<WordPieceTokenizer>> LoadTokenizer(
    const std::filesystem::path& path);

}  // namespace ostrel::memory::embedding
