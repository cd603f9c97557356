#pragma once

// FakeModelHub is a loopback model hub for tests: it lists one repository's
// files and serves them the way the public hub does.
//
//   GET /api/models/<repo>/revision/main     {"id": ..., "siblings": [{"rfilename": ...}]}
//   GET /<repo>/resolve/main/<path>          the file; ".onnx" files answer with a 302
//                                            to /cdn/<repo>/<path>, which serves them
//
// A test can make it fail: the next n requests answer a status (503 by
// default), a file can be cut off midway (the connection drops after half
// its declared length), and a file can be omitted (not listed, 404). Every
// request is counted.
//
// AddFile, the failure switches and the counters are safe from any thread;
// Start and Stop are for the test's thread.

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/runtime/error.h"
#include "testing/http_server.h"

namespace ostrel::testing {

// The tiny embedding models built for the tests: model.onnx, tokenizer.json
// and config.json, with the inputs input_ids, attention_mask and
// token_type_ids (TinyModelDir) or without token_type_ids.
std::filesystem::path TinyModelDir();
std::filesystem::path TinyModelTwoInputsDir();

class FakeModelHub {
 public:
  explicit FakeModelHub(std::string repo = "BAAI/bge-small-en-v1.5");
  FakeModelHub(const FakeModelHub&) = delete;
  FakeModelHub& operator=(const FakeModelHub&) = delete;

  // Serves `content` at repository path `path` ("onnx/model.onnx").
  void AddFile(std::string path, std::string content);
  // Adds "onnx/model.onnx", "tokenizer.json" and "config.json" from `dir`,
  // and an "onnx/model_quantized.onnx" that a client must not fetch.
  [[nodiscard]] Status AddModelFrom(const std::filesystem::path& dir);

  [[nodiscard]] Status Start();
  void Stop() { http_.Stop(); }
  // "http://127.0.0.1:<port>"
  std::string base_url() const { return http_.Url(); }

  // The next `n` requests, of any kind, answer `status`.
  void FailNext(int n, int status = 503);
  // Serving `path` drops the connection after half of it (true), or serves
  // it whole again (false).
  void CutFile(std::string path, bool cut = true);
  // `path` is neither listed nor served.
  void OmitFile(std::string path);
  // The listing also carries `member`, its value the JSON text `value` sent
  // as it is (the public hub lists much more than the files).
  void AddListingMember(std::string member, std::string value);

  // Requests received, all kinds together.
  int requests() const;
  // Requests for one repository path (the redirect target included).
  int requests_for(std::string_view path) const;

 private:
  enum class Answer { kServe, kFail, kMissing };
  // Counts the request for `path` (empty for the listing) and says how to answer.
  Answer Admit(const std::string& path, int& status);
  void ServeFile(const std::string& path, httplib::Response& res);

  const std::string repo_;
  HttpServer http_;

  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;  // guarded by mu_
  std::set<std::string> cut_;                 // guarded by mu_
  std::set<std::string> omitted_;             // guarded by mu_
  std::vector<std::pair<std::string, std::string>> listing_members_;  // guarded by mu_
  int fail_next_ = 0;                         // guarded by mu_
  int fail_status_ = 503;                     // guarded by mu_
  int requests_ = 0;                          // guarded by mu_
  std::map<std::string, int> per_path_;       // guarded by mu_
};

}  // namespace ostrel::testing
