#pragma once

// Encryption of secrets at rest. One process-wide Encryptor, obtained at
// start-up with LoadOrCreateEncryptor, seals secret values as
// "enc:v1:" + base64(nonce 12 bytes || ciphertext || tag 16 bytes) with
// AES-256-GCM and no additional data. The configuration manager and the other
// stores holding secrets borrow it. Immutable after construction; safe from
// any thread.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/runtime/error.h"

typedef struct evp_cipher_st EVP_CIPHER;

namespace ostrel::config {

// The marker that starts every encrypted text.
inline constexpr std::string_view kEncryptedPrefix = "enc:v1:";
// The environment variable holding the key (padded base64 of 32 bytes, or 32
// raw bytes); it wins over the key file.
inline constexpr std::string_view kEncryptionKeyEnv = "OSTREL_IO_CONFIG_ENCRYPTION_KEY";
// Reserved for a secret-manager integration; only warned about.
inline constexpr std::string_view kEncryptionKeySecretEnv = "OSTREL_IO_CONFIG_ENCRYPTION_KEY_SECRET";

class Encryptor {
 public:
  static constexpr size_t kKeySize = 32;

  // An encryptor over the kKeySize bytes of `key`. Fails for a key of
  // another size or when the cipher is unavailable ("config: create
  // cipher: ..." or "config: create GCM: ...").
  [[nodiscard]] static Result<Encryptor> FromKey(std::string_view key);

  Encryptor(Encryptor&& other) noexcept;
  Encryptor& operator=(Encryptor&& other) noexcept;
  Encryptor(const Encryptor&) = delete;
  Encryptor& operator=(const Encryptor&) = delete;
  ~Encryptor();

  // "enc:v1:" + base64 of a fresh random nonce and the sealed text; two calls
  // on one plaintext give different texts.
  [[nodiscard]] Result<std::string> Encrypt(std::string_view plaintext) const;

  // The plaintext of an encrypted text. A text without the prefix comes back
  // unchanged. Errors: "config: decode encrypted value: ...",
  // "config: encrypted value too short", and "config: decrypt: ..." when the
  // text was sealed under another key or altered.
  [[nodiscard]] Result<std::string> Decrypt(std::string_view text) const;

 private:
  Encryptor() = default;
  std::array<unsigned char, kKeySize> key_{};
  EVP_CIPHER* cipher_ = nullptr;  // owned; shared by every call (read-only)
};

// Reads an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

struct EncryptorOptions {
  // Where variables (the key, HOME) are read; empty means the process
  // environment.
  EnvLookup getenv;
};

// The key file's path: ".ostrel/config.key" in the user's home directory
// (HOME; the working directory when that is unknown).
std::string KeyFilePath(const EncryptorOptions& options = {});

// The process's encryptor. The key comes from OSTREL_IO_CONFIG_ENCRYPTION_KEY
// when that is set (a malformed one is an error; the file is not tried), else
// from the key file, which is created on first use (directory 0700, file 0600
// holding the padded base64 of 32 random bytes and a newline). An unreadable
// or malformed key file is an error and is never replaced.
[[nodiscard]] Result<Encryptor> LoadOrCreateEncryptor(const EncryptorOptions& options = {});

// The 32 key bytes a key text stands for: padded standard base64 of 32
// bytes, else a text of exactly 32 bytes taken as the raw key. Fails with
// "key must be 32 bytes (base64-encoded or raw)".
[[nodiscard]] Result<std::string> DecodeKeyText(std::string_view text);

}  // namespace ostrel::config
