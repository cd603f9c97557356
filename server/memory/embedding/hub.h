#pragma once

// The model-hub downloader: fetches the files of one model repository from a
// Hugging Face style hub and installs them, under their base names, as one
// model directory.
//
//   listing:  GET <base>/api/models/<repo>/revision/<revision>   (siblings[].rfilename)
//   files:    GET <base>/<repo>/resolve/<revision>/<path>        (redirects followed)
//
// The install is atomic: every file is downloaded into a temporary directory
// beside the model directory, checked (HubOptions::verify), and renamed into
// place as the very last step, so a model directory either holds a complete
// model that passed the check or does not exist. What an interrupted install
// left behind is removed by the next one; an install still in progress in
// another process holds a lock on a file beside its directory, and is left
// alone.
//
// Functions only; they may run concurrently for different directories.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::memory::embedding {

// The public hub, and the variable the server reads another address from.
inline constexpr std::string_view kDefaultHubURL = "https://huggingface.co";
inline constexpr std::string_view kEnvModelHubURL = "OSTREL_IO_MODEL_HUB_URL";
// The embedding model and the ONNX file taken from its repository.
inline constexpr std::string_view kModelName = "BAAI/bge-small-en-v1.5";
inline constexpr std::string_view kOnnxPath = "onnx/model.onnx";
inline constexpr std::string_view kOnnxFile = "model.onnx";
inline constexpr std::string_view kTokenizerFile = "tokenizer.json";

struct HubOptions {
  std::string base_url = std::string(kDefaultHubURL);  // no trailing slash needed
  std::string repo = std::string(kModelName);
  std::string revision = "main";
  // For the listing and for each file.
  int attempts = 5;
  std::chrono::milliseconds retry_delay = std::chrono::seconds(5);
  int parallel_downloads = 5;
  // Per exchange: connecting, and the longest silence while receiving.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // Checks the downloaded files in the temporary directory before they are
  // installed (an error page served with status 200 is no model); its error
  // fails the install as "verify downloaded model: <cause>". Empty: none.
  std::function<Status(const std::filesystem::path& dir)> verify;
};

// The directory the model lives in inside `models_dir`: the repository name
// with "/" replaced by "_" ("BAAI_bge-small-en-v1.5").
std::filesystem::path ModelDir(const std::filesystem::path& models_dir, const HubOptions& hub);

// Makes sure the model is installed in ModelDir and returns that directory.
// An entry named "model.onnx" there means installed: no network access.
// Otherwise the repository is listed, "onnx/model.onnx", "tokenizer.json"
// and those of the configuration files "config.json",
// "special_tokens_map.json", "tokenizer_config.json", "genai_config.json"
// and "vocab.txt" that the repository has are downloaded, and the directory
// is installed atomically. Failures read "download model <repo>: <cause>";
// nothing is left behind by them.
[[nodiscard]] Result<std::filesystem::path> EnsureModel(const Context& ctx,
                                                        const std::filesystem::path& models_dir,
                                                        const HubOptions& hub);

}  // namespace ostrel::memory::embedding
