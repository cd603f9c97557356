/*
 * Builds a WordPiece tokenizer from a JSON description and turns text into token ids with it.
 * ParseTokenizer fills the object's switches, vocabulary, special ids and limits, and the const
 * methods then only read them. Encode hands the text to AppendText, which cuts out added tokens in
 * two passes, first in the text as given and then in each normalised stretch between them. What
 * remains goes to AppendWords, which splits it at whitespace and punctuation, and each word goes
 * to AppendWordPieces for its ids. Encode last trims the pieces and puts the special ids around
 * them.
 */
#include "server/memory/embedding/tokenizer.h"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "lib/runtime/json.h"

namespace ostrel::memory::embedding {
namespace {

// Decodes to code points so the later steps can classify and count characters instead of bytes. A
// failed decode moves on by one byte, so the loop ends on any input: the cut-off sequence E4 B8
// gives two U+FFFD.
std::u32string FromUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // an invalid byte stands for U+FFFD, as a lossy decoder reads it
      cp = 0xFFFD;
      n = 1;
    }
    out.push_back(static_cast<char32_t>(cp));
    p += n;
    left -= n;
  }
  return out;
}

// Four bytes hold the longest UTF-8 form. A value beyond the Unicode range encodes to zero bytes,
// so nothing is appended for it.
void AppendUtf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string ToUtf8(const std::u32string& s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) AppendUtf8(out, c);
  return out;
}

utf8proc_category_t Category(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

bool IsWhitespace(char32_t c) {
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return true;
  switch (c) {
    case 0x0B: case 0x0C: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return (c >= 0x2000 && c <= 0x200A) || Category(c) == UTF8PROC_CATEGORY_ZS;
  }
}

// Tab, line feed and carriage return are in category Cc, but are let through so that Normalize can
// turn them into spaces. Other Cc characters count as control even where IsWhitespace accepts
// them: Normalize asks this first, so with cleaning on a vertical tab is dropped and "a\x0Bb"
// becomes "ab".
bool IsControl(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  switch (Category(c)) {
    case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_CS:
      return true;
    default:
      return false;
  }
}

// Ideographs only: kana and Hangul fall outside these ranges, so they get no spaces around them
// and stay in runs like letters.
bool IsChinese(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// The ASCII ranges come first because they take in symbols such as '+', '$' and '^', which Unicode
// does not class as punctuation. By category alone "a+b" would stay one word; here it becomes
// three.
bool IsPunctuation(char32_t c) {
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
      (c >= 123 && c <= 126)) {
    return true;
  }
  switch (Category(c)) {
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

// The id of a special token named in the template, looked up in the
// template's own table first, then in the vocabulary.
Result<int64_t> SpecialId(const nlohmann::json& special, const std::string& name,
                          const std::unordered_map<std::string, int64_t>& vocab) {
  // find(), never [] on a const document: [] of a missing key reads past
  // the object's members.
  if (auto entry = special.is_object() ? special.find(name) : special.end();
      entry != special.end() && entry->is_object()) {
    auto ids = entry->find("ids");
    // An entry with no ids, several ids or an id that isn't a whole number in range falls through
    // to the vocabulary.
    if (ids != entry->end() && ids->is_array() && ids->size() == 1) {
      if (std::optional<int64_t> id = json::WholeNumber<int64_t>((*ids)[0])) return *id;
    }
  }
  auto it = vocab.find(name);
  if (it == vocab.end()) return Fail("special token " + name + " is not in the vocabulary");
  return it->second;
}

}  // namespace

// The steps run in a fixed order: clean, space out ideographs, strip accents, lower the case.
// "Café" is decomposed to "Cafe" plus a combining accent, loses the accent, and ends as "cafe".
std::string WordPieceTokenizer::Normalize(std::string_view text) const {
  std::u32string in = FromUtf8(text);
  // Even with no normaliser the text makes the round trip, so invalid bytes come out as U+FFFD.
  if (!normalize_) return ToUtf8(in);
  std::u32string out;
  out.reserve(in.size());
  for (char32_t c : in) {
    if (clean_text_) {
      if (c == 0 || c == 0xFFFD || IsControl(c)) continue;
      if (IsWhitespace(c)) c = ' ';
    }
    if (handle_chinese_chars_ && IsChinese(c)) {
      // Neighbouring ideographs end up with two spaces between them. That does no harm, since
      // AppendWords ignores empty words.
      out.push_back(' ');
      out.push_back(c);
      out.push_back(' ');
      continue;
    }
    out.push_back(c);
  }
  if (strip_accents_) {
    std::u32string stripped;
    stripped.reserve(out.size());
    for (char32_t c : out) {
      utf8proc_int32_t buf[8];
      int last_boundclass = 0;
      utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buf, 8,
                                                   UTF8PROC_DECOMPOSE, &last_boundclass);
      // The call returns the length it needs, which can exceed the buffer. The buffer is then
      // incomplete, so the character is kept whole, as it is on an error.
      if (n <= 0 || n > 8) {
        stripped.push_back(c);
        continue;
      }
      for (utf8proc_ssize_t i = 0; i < n; ++i) {
        const char32_t d = static_cast<char32_t>(buf[i]);
        // Accents are the nonspacing marks, whether they came from a decomposed letter or stood
        // alone in the input. The remaining parts are not composed again, so a Hangul syllable
        // stays split into its letters.
        if (Category(d) != UTF8PROC_CATEGORY_MN) stripped.push_back(d);
      }
    }
    out = std::move(stripped);
  }
  if (lowercase_) {
    for (char32_t& c : out) c = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
  }
  return ToUtf8(out);
}

// Takes the longest vocabulary entry at the front of the word, then goes on from its end. With
// "unwant" and "##ed" known, "unwanted" shrinks from 8 characters to 6 for the first match, and
// then matches "##ed" from position 6.
void WordPieceTokenizer::AppendWordPieces(const std::u32string& word,
                                          std::vector<int64_t>& out) const {
  // The limit counts code points, not bytes. It also bounds the search below, whose number of
  // lookups can grow with the square of the word's length.
  if (word.size() > max_input_chars_per_word_) {
    out.push_back(unk_id_);
    return;
  }
  // Pieces are held back until the whole word has matched, so a failure late in the word leaves a
  // single unknown id and no partial result.
  std::vector<int64_t> pieces;
  size_t start = 0;
  while (start < word.size()) {
    size_t end = word.size();
    bool found = false;
    int64_t id = 0;
    while (start < end) {
      std::string piece = ToUtf8(word.substr(start, end - start));
      if (start > 0) piece = continuing_prefix_ + piece;
      auto it = vocab_.find(piece);
      if (it != vocab_.end()) {
        found = true;
        id = it->second;
        break;
      }
      --end;
    }
    if (!found) {  // one piece that matches nothing makes the whole word unknown
      out.push_back(unk_id_);
      return;
    }
    pieces.push_back(id);
    start = end;
  }
  out.insert(out.end(), pieces.begin(), pieces.end());
}

void WordPieceTokenizer::AppendText(std::string_view text, bool normalized, std::vector<int64_t>& out) const {
  auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  size_t plain = 0;  // start of the text not yet handed on
  for (size_t at = 0; at < text.size();) {
    const AddedToken* found = nullptr;
    for (const AddedToken& a : added_) {
      // Tokens of the other kind are left to the other pass. The list is sorted longest first, so
      // the first match is also the longest at this position.
      if (a.normalized != normalized || a.content.empty() || !text.substr(at).starts_with(a.content)) continue;
      const size_t end = at + a.content.size();
      if (a.single_word && ((at > 0 && word_char(text[at - 1])) || (end < text.size() && word_char(text[end])))) {
        continue;
      }
      found = &a;
      break;
    }
    if (found == nullptr) {
      ++at;
      continue;
    }
    // Text before the token goes out first to keep the ids in order. For "hello[SEP]world" the
    // match is at 5: "hello" is handed on, the token's id follows, and "world" is left for the
    // end.
    if (at > plain) {
      const std::string_view before = text.substr(plain, at - plain);
      if (normalized) {
        AppendWords(before, out);
      } else {
        // The raw pass calls this method again for the normalised pass, which hands on to
        // AppendWords, so the recursion goes one level deep.
        AppendText(Normalize(before), true, out);
      }
    }
    out.push_back(found->id);
    at += found->content.size();
    plain = at;
  }
  const std::string_view rest = text.substr(std::min(plain, text.size()));
  if (rest.empty()) return;
  if (normalized) {
    AppendWords(rest, out);
  } else {
    AppendText(Normalize(rest), true, out);
  }
}

void WordPieceTokenizer::AppendWords(std::string_view normalized_text, std::vector<int64_t>& pieces) const {
  const std::u32string normalized = FromUtf8(normalized_text);
  std::u32string word;
  auto flush = [&] {
    if (!word.empty()) AppendWordPieces(word, pieces);
    word.clear();
  };
  for (char32_t c : normalized) {
    if (IsWhitespace(c)) {
      flush();
    } else if (IsPunctuation(c)) {
      // The word so far is closed, then the punctuation mark is flushed as a word of its own:
      // "hello,world!" gives "hello", ",", "world" and "!".
      flush();
      word.push_back(c);
      flush();
    } else {
      word.push_back(c);
    }
  }
  flush();
}

std::vector<int64_t> WordPieceTokenizer::Encode(std::string_view text) const {
  std::vector<int64_t> pieces;
  AppendText(text, /*normalized=*/false, pieces);

  const size_t specials = prefix_ids_.size() + suffix_ids_.size();
  // Compared before subtracting, since an unsigned difference below zero would wrap to a huge
  // room. With a maximum of 8 and two specials the room is 6, so nine pieces lose their last
  // three.
  const size_t room = static_cast<size_t>(max_length_) > specials
                          ? static_cast<size_t>(max_length_) - specials
                          : 0;
  if (pieces.size() > room) pieces.resize(room);
  std::vector<int64_t> ids;
  ids.reserve(specials + pieces.size());
  ids.insert(ids.end(), prefix_ids_.begin(), prefix_ids_.end());
  ids.insert(ids.end(), pieces.begin(), pieces.end());
  ids.insert(ids.end(), suffix_ids_.begin(), suffix_ids_.end());
  return ids;
}

Result<std::unique_ptr<WordPieceTokenizer>> ParseTokenizer(std::string_view text) {
  // A downloaded file: the largest vocabularies take tens of MiB, none nests
  // deeper than a few levels.
  Result<nlohmann::json> parsed = json::ParseBounded(text, {json::kMaxOutsideDepth, size_t{256} << 20});
  // A document over the limits keeps its own error instead of being reported as not a JSON object.
  if (!parsed && json::IsOverBounds(parsed.error())) return Fail(Wrap(parsed.error(), "tokenizer"));
  if (!parsed || !parsed->is_object()) return Fail("tokenizer is not a JSON object");
  const nlohmann::json& j = *parsed;
  // The constructor is private, so std::make_unique can't reach it; this function is a friend.
  std::unique_ptr<WordPieceTokenizer> t(new WordPieceTokenizer());
  try {
    const nlohmann::json& model = j.at("model");
    if (model.value("type", "") != "WordPiece") return Fail("tokenizer model is not WordPiece");
    for (const auto& [token, id] : model.at("vocab").items()) {
      t->vocab_[token] = json::WholeNumberOrThrow<int64_t>(id, "the id of " + token);
    }
    const std::string unk = model.value("unk_token", "[UNK]");
    // The unknown id is needed whenever a word has no match, so a vocabulary without it is refused
    // here and not at encoding time.
    auto unk_it = t->vocab_.find(unk);
    if (unk_it == t->vocab_.end()) return Fail("unknown token " + unk + " is not in the vocabulary");
    t->unk_id_ = unk_it->second;
    t->continuing_prefix_ = model.value("continuing_subword_prefix", "##");
    if (auto it = model.find("max_input_chars_per_word"); it != model.end()) {
      t->max_input_chars_per_word_ = json::WholeNumberOrThrow<size_t>(*it, "max_input_chars_per_word");
    }

    // value() returns a copy, and binding it to a const reference keeps it alive to the end of the
    // block. A missing normaliser gives null and leaves normalisation off.
    const nlohmann::json& norm = j.value("normalizer", nlohmann::json());
    if (norm.is_object() && norm.value("type", "") == "BertNormalizer") {
      t->normalize_ = true;
      t->clean_text_ = norm.value("clean_text", true);
      t->handle_chinese_chars_ = norm.value("handle_chinese_chars", true);
      t->lowercase_ = norm.value("lowercase", true);
      const nlohmann::json& strip = norm.value("strip_accents", nlohmann::json());
      // Null or missing means "follow lowercase"; an explicit true or false wins.
      t->strip_accents_ = strip.is_boolean() ? strip.get<bool>() : t->lowercase_;
    }

    const nlohmann::json& post = j.value("post_processor", nlohmann::json());
    std::string cls = "[CLS]", sep = "[SEP]";
    nlohmann::json special;
    if (post.is_object() && post.value("type", "") == "TemplateProcessing") {
      special = post.value("special_tokens", nlohmann::json());
      // Special tokens listed before the first Sequence go in front of the text, later ones behind
      // it.
      bool in_prefix = true;
      std::vector<std::string> before, after;
      for (const nlohmann::json& item : post.at("single")) {
        if (item.contains("Sequence")) {
          in_prefix = false;
        } else if (item.contains("SpecialToken")) {
          (in_prefix ? before : after).push_back(item["SpecialToken"].at("id").get<std::string>());
        }
      }
      for (const std::string& name : before) {
        Result<int64_t> id = SpecialId(special, name, t->vocab_);
        if (!id) return Fail(id.error());
        t->prefix_ids_.push_back(*id);
      }
      for (const std::string& name : after) {
        Result<int64_t> id = SpecialId(special, name, t->vocab_);
        if (!id) return Fail(id.error());
        t->suffix_ids_.push_back(*id);
      }
    } else {
      if (post.is_object() && post.value("type", "") == "BertProcessing") {
        cls = post.at("cls").at(0).get<std::string>();
        sep = post.at("sep").at(0).get<std::string>();
      }
      // Reached for BertProcessing, with the names it gives, and for any other or missing
      // post-processor, with the default names. `special` is still null here, so both ids come
      // from the vocabulary.
      Result<int64_t> cls_id = SpecialId(special, cls, t->vocab_);
      if (!cls_id) return Fail(cls_id.error());
      Result<int64_t> sep_id = SpecialId(special, sep, t->vocab_);
      if (!sep_id) return Fail(sep_id.error());
      t->prefix_ids_ = {*cls_id};
      t->suffix_ids_ = {*sep_id};
    }

    if (auto added = j.find("added_tokens"); added != j.end() && added->is_array()) {
      for (const nlohmann::json& a : *added) {
        WordPieceTokenizer::AddedToken token{
            .content = a.at("content").get<std::string>(),
            .id = json::WholeNumberOrThrow<int64_t>(a.at("id"), "the id of an added token"),
            .normalized = a.value("normalized", false),
            .single_word = a.value("single_word", false)};
        // An empty token would match everywhere and move the scan in AppendText forward by
        // nothing.
        if (!token.content.empty()) t->added_.push_back(std::move(token));
      }
      // AppendText takes the first match, so this order is what makes the longest token win.
      // Tokens of equal length keep the file's order.
      std::stable_sort(t->added_.begin(), t->added_.end(), [](const auto& a, const auto& b) {
        return a.content.size() > b.content.size();
      });
    }

    const nlohmann::json& trunc = j.value("truncation", nlohmann::json());
    if (trunc.is_object() && trunc.contains("max_length")) {
      t->max_length_ = json::WholeNumberOrThrow<int>(trunc["max_length"], "max_length");
    }
    const nlohmann::json& pad = j.value("padding", nlohmann::json());
    if (pad.is_object() && pad.contains("pad_id")) {
      t->pad_id_ = json::WholeNumberOrThrow<int64_t>(pad["pad_id"], "pad_id");
    } else if (auto it = t->vocab_.find("[PAD]"); it != t->vocab_.end()) {
      t->pad_id_ = it->second;
    }
  } catch (const std::exception& e) {  // json's errors and a number out of range
    return Fail(Wrap(Error(e.what()), "malformed tokenizer"));
  }
  // The number check above accepts zero and negative values that fit an int. Encode casts the
  // limit to size_t, where a negative one would become enormous.
  if (t->max_length_ < 1) return Fail("malformed tokenizer: max_length below 1");
  return t;
}

Result<std::unique_ptr<WordPieceTokenizer>> LoadTokenizer(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(OsError("open", path.string(), errno));
  std::stringstream buf;
  // An empty file leaves the buffer empty, and ParseTokenizer then refuses it.
  buf << in.rdbuf();
  Result<std::unique_ptr<WordPieceTokenizer>> t = ParseTokenizer(buf.str());
  if (!t) return Fail(Wrap(t.error(), "load tokenizer " + path.string()));
  return t;
}

}  // namespace ostrel::memory::embedding
