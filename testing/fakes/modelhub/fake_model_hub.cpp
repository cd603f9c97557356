/*
 * Keeps a repository in memory and serves its listing and files over loopback HTTP. Each route
 * first passes through Admit, which counts the request and chooses between serving, a scripted
 * failure and a 404. Tests may change the state while server threads read it, so both sides take
 * mu_. Admit locks it itself and must not be called with it held.
 */
#include "testing/fakes/modelhub/fake_model_hub.h"

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

namespace ostrel::testing {
namespace {

Result<std::string> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Fail("read " + p.string());
  std::stringstream buf;
  // An empty file only sets buf's failbit here, and str() still returns an empty string.
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace

std::filesystem::path TinyModelDir() { return OSTREL_TINY_MODEL_DIR; }
std::filesystem::path TinyModelTwoInputsDir() { return OSTREL_TINY_MODEL_TWO_INPUTS_DIR; }

FakeModelHub::FakeModelHub(std::string repo) : repo_(std::move(repo)) {
  httplib::Server& s = http_.server();
  s.Get("/api/models/" + repo_ + "/revision/main",
        [this](const httplib::Request&, httplib::Response& res) {
          int status = 0;
          // An empty path cannot be missing, so the only other answer here is a scripted failure.
          if (Admit("", status) != Answer::kServe) {
            res.status = status;
            res.set_content(R"({"error":"unavailable"})", "application/json");
            return;
          }
          nlohmann::json siblings = nlohmann::json::array();
          std::string members;
          {
            std::lock_guard lock(mu_);
            for (const auto& [path, content] : files_) {
              if (!omitted_.contains(path)) siblings.push_back({{"rfilename", path}});
            }
            for (const auto& [member, value] : listing_members_) {
              // The name is quoted and escaped but the value goes in raw, so it must be valid JSON
              // for the body to parse: likes with 3 becomes ,"likes":3.
              members += "," + nlohmann::json(member).dump() + ":" + value;
            }
          }
          std::string body = nlohmann::json{{"id", repo_}, {"siblings", siblings}}.dump();
          body.insert(body.size() - 1, members);  // before the closing brace
          res.set_content(body, "application/json");
        });
  s.Get("/" + repo_ + "/resolve/main/(.+)", [this](const httplib::Request& req,
                                                   httplib::Response& res) {
    const std::string path = req.matches[1];
    if (path.ends_with(".onnx")) {
      // Large files live elsewhere; the hub answers with a redirect.
      int status = 0;
      // Fetching an ".onnx" file calls Admit twice, here and again at the redirect target, so it
      // counts as two requests, and FailNext(1) fails just this first step.
      const Answer a = Admit(path, status);
      if (a != Answer::kServe) {
        res.status = status;
        return;
      }
      res.set_redirect("/cdn/" + repo_ + "/" + path, 302);
      return;
    }
    ServeFile(path, res);
  });
  s.Get("/cdn/" + repo_ + "/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
    ServeFile(req.matches[1], res);
  });
}

void FakeModelHub::ServeFile(const std::string& path, httplib::Response& res) {
  int status = 0;
  if (Admit(path, status) != Answer::kServe) {
    res.status = status;
    return;
  }
  std::shared_ptr<const std::string> body;
  bool cut = false;
  {
    std::lock_guard lock(mu_);
    // The provider runs after this handler returns, so it owns a copy that a later AddFile cannot
    // change. at() finds the path because Admit saw it and nothing is ever removed from files_.
    body = std::make_shared<const std::string>(files_.at(path));
    cut = cut_.contains(path);
  }
  // The declared length stays the full size, so a client can tell the body is short. A cut file of
  // 200000 bytes goes out as 65536 and 34464 bytes, then the provider returns false at 100000.
  const size_t limit = cut ? body->size() / 2 : body->size();
  res.set_content_provider(
      body->size(), "application/octet-stream",
      [body, limit](size_t offset, size_t length, httplib::DataSink& sink) {
        if (offset >= limit) return false;  // drops the connection: the file is cut
        const size_t n = std::min(length, std::min<size_t>(limit - offset, 64 * 1024));
        return sink.write(body->data() + offset, n);
      });
}

FakeModelHub::Answer FakeModelHub::Admit(const std::string& path, int& status) {
  std::lock_guard lock(mu_);
  ++requests_;
  if (!path.empty()) ++per_path_[path];
  // A scripted failure comes before the 404 and is used up by whichever request arrives next, the
  // listing included.
  if (fail_next_ > 0) {
    --fail_next_;
    status = fail_status_;
    return Answer::kFail;
  }
  if (!path.empty() && (!files_.contains(path) || omitted_.contains(path))) {
    status = 404;
    return Answer::kMissing;
  }
  return Answer::kServe;
}

void FakeModelHub::AddFile(std::string path, std::string content) {
  std::lock_guard lock(mu_);
  files_[std::move(path)] = std::move(content);
}

// Stops at the first file that cannot be opened; those added before it stay.
Status FakeModelHub::AddModelFrom(const std::filesystem::path& dir) {
  for (const auto& [path, file] : {std::pair{"onnx/model.onnx", "model.onnx"},
                                   std::pair{"tokenizer.json", "tokenizer.json"},
                                   std::pair{"config.json", "config.json"}}) {
    Result<std::string> content = ReadFile(dir / file);
    if (!content) return Fail(content.error());
    AddFile(path, std::move(*content));
  }
  AddFile("onnx/model_quantized.onnx", "not for this client");
  AddFile("README.md", "# tiny");
  return OkStatus();
}

Status FakeModelHub::Start() { return http_.Start(); }

// Replaces what is left of an earlier call, so n = 0 ends the failures.
void FakeModelHub::FailNext(int n, int status) {
  std::lock_guard lock(mu_);
  fail_next_ = n;
  fail_status_ = status;
}

void FakeModelHub::CutFile(std::string path, bool cut) {
  std::lock_guard lock(mu_);
  if (cut) {
    cut_.insert(std::move(path));
  } else {
    cut_.erase(path);
  }
}

// Adding the file again does not bring it back.
void FakeModelHub::OmitFile(std::string path) {
  std::lock_guard lock(mu_);
  omitted_.insert(std::move(path));
}

void FakeModelHub::AddListingMember(std::string member, std::string value) {
  std::lock_guard lock(mu_);
  listing_members_.emplace_back(std::move(member), std::move(value));
}

int FakeModelHub::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int FakeModelHub::requests_for(std::string_view path) const {
  std::lock_guard lock(mu_);
  // The map's keys compare only with std::string, hence the copy.
  auto it = per_path_.find(std::string(path));
  return it == per_path_.end() ? 0 : it->second;
}

}  // namespace ostrel::testing
