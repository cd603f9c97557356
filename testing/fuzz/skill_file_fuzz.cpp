// A skill file: its YAML front matter read from the input as it is, and
// the input as the one skill file of a scratch workspace's skills
// directory, found by the scanner.
//
// The parser never throws and never reads outside the text; a body it
// gives is the end of the text; the scanner finds at most the one file, and
// a skill it gives describes exactly that file's bytes.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/log.h"
#include "lib/runtime/text.h"
#include "server/skills/scanner.h"
#include "testing/fuzz/fuzz_support.h"

namespace skills = ostrel::skills;
namespace fs = std::filesystem;
using ostrel::fuzz::Check;

namespace {

// The scratch workspace, removed when the fuzzer exits.
const fs::path& Workspace() {
  static const fs::path* dir = [] {
    char base[] = "/tmp/ostrel-fuzz-skills-XXXXXX";
    Check(::mkdtemp(base) != nullptr);
    static std::string to_remove = base;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(to_remove, ec);
    });
    fs::create_directories(fs::path(base) / "skills" / "research");
    return new fs::path(base);
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::QuietLogs();
  const ostrel::fuzz::ExactText input(data, size);
  const std::string_view content = input;

  ostrel::Result<skills::ParsedSkill> parsed = skills::ParseFrontmatter(content);
  if (!parsed) {
    Check(parsed.error().message().starts_with("parse YAML: "));
  } else {
    Check(content.ends_with(parsed->body));
    if (!content.starts_with("---\n")) Check(parsed->body == content);
  }

  const fs::path file = Workspace() / "skills" / "research" / "deep.md";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ostrel::Result<std::vector<skills::SkillDef>> found =
      skills::Scan(Workspace().string(), "skills", ostrel::log::Default());
  Check(found.has_value());
  Check(found->size() <= 1);
  if (found->size() == 1) {
    const skills::SkillDef& skill = found->front();
    Check(skill.name == "research/deep");
    Check(skill.path == "skills/research/deep.md");
    Check(skill.file_size == static_cast<int64_t>(size));
    Check(skill.content_hash == ostrel::Sha256Hex(content));
    Check(content.find(skill.instructions) != std::string_view::npos);
    if (parsed) {
      Check(skill.description == parsed->frontmatter.description);
      Check(skill.always_active == parsed->frontmatter.always_active);
    }
  }
  return 0;
}
