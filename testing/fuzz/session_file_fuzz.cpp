// A whole session file of the JSON-lines store. The input up to its first
// zero byte is the session file of a scratch store, the rest its metadata
// file; the store loads them as it loads a session left on disk.
//
// A load gives a session or an error with a text, and the tree walks over
// the loaded parent links end; a loaded session saved and loaded again has
// the same messages in the same tree, and saved again is the same file.
// (The first save may write a value in another form: a meta number 1.0 is
// written as 1.)

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "lib/session/jsonl_store.h"
#include "lib/session/session.h"
#include "testing/fake_clock.h"
#include "testing/fuzz/fuzz_support.h"

namespace session = ostrel::session;
namespace fs = std::filesystem;
using ostrel::fuzz::Check;

namespace {

struct Store {
  fs::path base;
  ostrel::testing::FakeClock clock;
  std::unique_ptr<session::JSONLStore> store;

  Store() {
    // In memory where the system has it: a save syncs its file, which on a
    // disk bounds the run to a few hundred inputs a second.
    char in_memory[] = "/dev/shm/ostrel-fuzz-session-XXXXXX";
    char on_disk[] = "/tmp/ostrel-fuzz-session-XXXXXX";
    const char* dir = ::mkdtemp(in_memory);
    if (dir == nullptr) dir = ::mkdtemp(on_disk);
    Check(dir != nullptr);
    base = dir;
    store = std::make_unique<session::JSONLStore>(
        base.string(), session::JSONLStoreOptions{.direct_paths = true, .clock = &clock});
    static std::string to_remove;
    to_remove = base.string();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(to_remove, ec);
    });
  }

  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(base / name, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  std::string Read(const std::string& name) const {
    std::ifstream in(base / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::QuietLogs();
  static const Store* files = new Store();
  auto [file, metadata] = ostrel::fuzz::SplitAtNul(data, size);
  files->Write("fuzz.jsonl", file);
  files->Write("fuzz.meta.json", metadata);
  const ostrel::Context ctx = ostrel::Context::Background();
  session::JSONLStore& store = *files->store;

  ostrel::Result<session::SessionMetadata> meta = store.GetMetadata(ctx, "fuzz.jsonl");
  if (!meta) Check(!meta.error().message().empty());

  ostrel::Result<session::Session> loaded = store.Load(ctx, "fuzz.jsonl");
  if (!loaded) {
    Check(!loaded.error().message().empty());
    return 0;
  }
  const size_t count = loaded->messages.size();
  // A walk up parent links that form a cycle stops after one more step
  // than there are messages.
  Check(loaded->LinearHistory().size() <= count + 1);
  Check(loaded->Leaves().size() <= count);
  const session::TreeInfo tree = loaded->GetTree("fuzz");
  Check(tree.node_count == static_cast<int>(count));
  Check(tree.max_depth <= static_cast<int>(count) + 1);
  if (!loaded->active_id.empty()) {
    Check(loaded->PathTo(loaded->active_id).size() <= count);
    (void)loaded->Fork(loaded->active_id);
  }

  ostrel::Status saved = store.Save(ctx, "copy.jsonl", *loaded);
  if (!saved) {
    Check(!saved.error().message().empty());
    return 0;
  }
  ostrel::Result<session::Session> again = store.Load(ctx, "copy.jsonl");
  Check(again.has_value());
  // A save keeps the version read, and writes the current one for none.
  Check(again->version == (loaded->version == 0 ? 2 : loaded->version));
  Check(again->active_id == loaded->active_id);
  Check(again->messages.size() == count);
  for (size_t i = 0; i < count; ++i) {
    const session::Message& a = loaded->messages[i];
    const session::Message& b = again->messages[i];
    Check(a.id == b.id && a.parent_id == b.parent_id && a.role == b.role && a.model == b.model &&
          a.provider == b.provider && a.created_at == b.created_at);
  }
  Check(store.Save(ctx, "again.jsonl", *again).has_value());
  Check(files->Read("again.jsonl") == files->Read("copy.jsonl"));
  return 0;
}
