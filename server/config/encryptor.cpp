/*
 * Encrypts configuration values with AES-256-GCM and finds or creates the key for it.
 * LoadOrCreateEncryptor takes the key from the environment, else from the key file, which it
 * creates on first use; the resulting Encryptor then seals and opens values on its own. A sealed
 * value is a prefix followed by the base64 of nonce, ciphertext and tag, and Encrypt and Decrypt
 * must agree on that layout. Losing or replacing the key makes values sealed earlier unreadable.
 */
#include "server/config/encryptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "lib/runtime/base64.h"
#include "lib/runtime/text.h"

namespace ostrel::config {
namespace {

// Both sizes are part of the stored format: changing either makes existing values undecryptable.
// Together they add 28 bytes to each plaintext.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr std::string_view kKeyDirName = ".ostrel";
constexpr std::string_view kKeyFileName = "config.key";

// The newest OpenSSL error queue entry as an Error (the queue is cleared).
Error OpensslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  // Entries left in this thread's queue could otherwise be reported as the cause of a later,
  // unrelated failure.
  ERR_clear_error();
  if (code == 0) return Error(std::string(fallback));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(buf);
}

Error ErrnoError(int err) { return Error(std::strerror(err)); }

std::optional<std::string> GetEnv(const EncryptorOptions& options, const std::string& name) {
  // A supplied lookup replaces the process environment entirely; a name it does not know counts as
  // unset.
  if (options.getenv) return options.getenv(name);
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// ---- key file -----------------------------------------------------------------

// Creates `dir` and its missing parents with mode 0700.
Status MakeDirs(const std::filesystem::path& dir) {
  // Ends the recursion for relative paths, since the parent of ".ostrel" is the empty path.
  if (dir.empty()) return OkStatus();
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return Fail("mkdir " + dir.string() + ": not a directory");
  }
  // The root is its own parent, so the comparison stops the recursion there.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (Status s = MakeDirs(dir.parent_path()); !s) return s;
  }
  // EEXIST is accepted because another process may have made the directory since the stat above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(Wrap(ErrnoError(errno), "mkdir " + dir.string()));
  return OkStatus();
}

// Keeps "no file yet", the one case that leads to a new key, apart from real read errors.
enum class ReadOutcome { kRead, kMissing };

Result<ReadOutcome> ReadKeyFile(const std::string& path, std::string& contents) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadOutcome::kMissing;
    return Fail(ErrnoError(errno));
  }
  contents.clear();
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(ErrnoError(err));
    }
    if (n == 0) break;
    contents.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ReadOutcome::kRead;
}

// Writes `data` to `path` unless the file exists: the bytes go to a private
// temporary file first, which is then linked into place, so no reader ever
// sees a half-written key and a key written meanwhile by another process is
// never replaced. False when the file already existed.
Result<bool> CreateFileExclusive(const std::string& path, std::string_view data) {
  // The temporary file sits beside the target because a hard link cannot cross file systems.
  // mkstemp fills in the X's in place, so tmp then holds the real name.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail(ErrnoError(errno));
  // Takes the error by value, so errno is read before close and unlink can change it. It closes fd
  // and so fits only the steps before the close below.
  auto fail = [&](int err) -> Result<bool> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(ErrnoError(err));
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  // write may accept fewer bytes than asked, so the loop continues from what is done.
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  // Flushes the bytes before the file gets its final name, so that a crash does not leave that
  // name on an empty or partial key.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError(err));
  }
  // link refuses an existing target with EEXIST, where rename would silently replace another
  // process's key. Once linked, the file survives the removal of its temporary name.
  const bool linked = ::link(tmp.c_str(), path.c_str()) == 0;
  const int err = errno;
  ::unlink(tmp.c_str());
  if (linked) return true;
  if (err == EEXIST) return false;
  return Fail(ErrnoError(err));
}

}  // namespace

Result<std::string> DecodeKeyText(std::string_view text) {
  // Base64 is tried first and counts only if it gives the full key length. A raw 32-byte key that
  // happens to be valid base64 decodes to at most 24 bytes, so it still reaches the raw case
  // below.
  if (Result<std::string> decoded = DecodeBase64(text);
      decoded && decoded->size() == Encryptor::kKeySize) {
    return std::move(*decoded);
  }
  if (text.size() == Encryptor::kKeySize) return std::string(text);
  return Fail("key must be " + std::to_string(Encryptor::kKeySize) +
              " bytes (base64-encoded or raw)");
}

Result<Encryptor> Encryptor::FromKey(std::string_view key) {
  if (key.size() != kKeySize) {
    return Fail(Wrap(Error("key must be " + std::to_string(kKeySize) + " bytes"),
                     "config: create cipher"));
  }
  // From here the key and cipher belong to enc, so each early return wipes and frees them through
  // its destructor.
  Encryptor enc;
  std::memcpy(enc.key_.data(), key.data(), kKeySize);
  enc.cipher_ = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (enc.cipher_ == nullptr)
    return Fail(Wrap(OpensslError("cipher not available"), "config: create cipher"));
  // One trial set-up catches a cipher that refuses the key or the nonce size.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (ctx == nullptr || EVP_EncryptInit_ex2(ctx.get(), enc.cipher_, enc.key_.data(), nullptr,
                                            nullptr) != 1)
    return Fail(Wrap(OpensslError("cannot set up the cipher"), "config: create GCM"));
  return enc;
}

// Takes over the cipher handle and wipes the source's key, so only one object frees the handle.
// The moved-from object is fit only for destruction or assignment.
Encryptor::Encryptor(Encryptor&& other) noexcept : key_(other.key_), cipher_(other.cipher_) {
  OPENSSL_cleanse(other.key_.data(), other.key_.size());
  other.cipher_ = nullptr;
}

Encryptor& Encryptor::operator=(Encryptor&& other) noexcept {
  // Without this check, self-assignment would free the cipher in use and wipe the key.
  if (this != &other) {
    EVP_CIPHER_free(cipher_);
    key_ = other.key_;
    cipher_ = other.cipher_;
    OPENSSL_cleanse(other.key_.data(), other.key_.size());
    other.cipher_ = nullptr;
  }
  return *this;
}

Encryptor::~Encryptor() {
  OPENSSL_cleanse(key_.data(), key_.size());
  EVP_CIPHER_free(cipher_);
}

Result<std::string> Encryptor::Encrypt(std::string_view plaintext) const {
  std::vector<unsigned char> sealed(kNonceSize + plaintext.size() + kTagSize);
  // A fresh random nonce for each call is essential, because GCM loses its protection when a nonce
  // repeats under one key. It also makes equal plaintexts encrypt differently.
  if (RAND_bytes(sealed.data(), static_cast<int>(kNonceSize)) != 1)
    return Fail(Wrap(OpensslError("random source failed"), "config: generate nonce"));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  int len = 0;
  int tail = 0;
  unsigned char* out = sealed.data() + kNonceSize;
  // GCM ciphertext is as long as its plaintext and the final step adds no bytes, so the tag goes
  // right after it, at out + plaintext.size().
  if (ctx == nullptr ||
      EVP_EncryptInit_ex2(ctx.get(), cipher_, key_.data(), sealed.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out + plaintext.size()) != 1) {
    return Fail(Wrap(OpensslError("seal failed"), "config: encrypt"));
  }
  return std::string(kEncryptedPrefix) +
         EncodeBase64(std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()));
}

Result<std::string> Encryptor::Decrypt(std::string_view text) const {
  // Text without the prefix is returned unchanged, so values stored in the clear can still be
  // read.
  if (!text.starts_with(kEncryptedPrefix)) return std::string(text);
  Result<std::string> raw = DecodeBase64(text.substr(kEncryptedPrefix.size()));
  if (!raw) return Fail(Wrap(raw.error(), "config: decode encrypted value"));
  if (raw->size() < kNonceSize) return Fail("config: encrypted value too short");
  const Error auth_failed("message authentication failed");
  // Guards the unsigned subtraction below, which would wrap on shorter input. Exactly 28 bytes is
  // valid and means an empty plaintext; 12 to 27 bytes fail as unauthenticated.
  if (raw->size() < kNonceSize + kTagSize) return Fail(Wrap(auth_failed, "config: decrypt"));

  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  const size_t cipher_len = raw->size() - kNonceSize - kTagSize;
  std::string plain(cipher_len, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  int len = 0;
  int tail = 0;
  unsigned char tag[kTagSize];
  std::memcpy(tag, bytes + kNonceSize + cipher_len, kTagSize);
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The tag is checked only in the final step, after plaintext has already been written to plain.
  // That is why a failure wipes the buffer, and why every failure here gives the same message.
  if (ctx == nullptr || EVP_DecryptInit_ex2(ctx.get(), cipher_, key_.data(), bytes, nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, bytes + kNonceSize, static_cast<int>(cipher_len)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    return Fail(Wrap(auth_failed, "config: decrypt"));
  }
  return plain;
}

std::string KeyFilePath(const EncryptorOptions& options) {
  std::filesystem::path home;
  // An empty HOME counts as unset. If the current directory cannot be read either, home stays
  // empty and the result is the relative path ".ostrel/config.key".
  if (std::optional<std::string> h = GetEnv(options, "HOME"); h && !h->empty()) {
    home = *h;
  } else {
    std::error_code ec;
    home = std::filesystem::current_path(ec);
  }
  return (home / kKeyDirName / kKeyFileName).string();
}

Result<Encryptor> LoadOrCreateEncryptor(const EncryptorOptions& options) {
  if (auto v = GetEnv(options, std::string(kEncryptionKeySecretEnv)); v && !v->empty()) {
    std::fputs(
        "WARNING: OSTREL_IO_CONFIG_ENCRYPTION_KEY_SECRET is set but secret manager integration "
        "is not yet implemented; falling back to env var or key file\n",
        stderr);
  }
  if (auto v = GetEnv(options, std::string(kEncryptionKeyEnv)); v && !v->empty()) {
    Result<std::string> key = DecodeKeyText(*v);
    // A key that is set but malformed is an error; quietly using the key file instead would seal
    // values under a different key.
    if (!key) return Fail(Wrap(key.error(), "config: invalid OSTREL_IO_CONFIG_ENCRYPTION_KEY"));
    return Encryptor::FromKey(*key);
  }

  const std::string path = KeyFilePath(options);
  std::string contents;
  Result<ReadOutcome> read = ReadKeyFile(path, contents);
  if (!read) return Fail(Wrap(read.error(), "config: read key file " + path));
  if (*read == ReadOutcome::kMissing) {
    std::array<unsigned char, Encryptor::kKeySize> key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
      return Fail(Wrap(OpensslError("random source failed"), "config: generate key"));
    std::string key_bytes(reinterpret_cast<const char*>(key.data()), key.size());
    OPENSSL_cleanse(key.data(), key.size());
    if (Status s = MakeDirs(std::filesystem::path(path).parent_path()); !s)
      return Fail(Wrap(s.error(), "config: create key directory"));
    const std::string text = EncodeBase64(key_bytes) + "\n";
    Result<bool> created = CreateFileExclusive(path, text);
    if (!created) return Fail(Wrap(created.error(), "config: write key file " + path));
    // Only the process whose link succeeded uses the key it generated; the others drop theirs and
    // read the winner's, so all share one key.
    if (*created) return Encryptor::FromKey(key_bytes);
    // Another process created the file first: use its key.
    read = ReadKeyFile(path, contents);
    if (!read) return Fail(Wrap(read.error(), "config: read key file " + path));
    if (*read == ReadOutcome::kMissing)
      return Fail(Wrap(Error("file vanished"), "config: read key file " + path));
  }
  // Trimming removes the newline written after the base64 text when the file was created.
  Result<std::string> key = DecodeKeyText(TrimAsciiSpace(contents));
  // The decoded key is a separate string, so the file text can be wiped before the result is
  // checked, on success and failure alike.
  OPENSSL_cleanse(contents.data(), contents.size());
  if (!key) return Fail(Wrap(key.error(), "config: invalid key file " + path));
  return Encryptor::FromKey(*key);
}

}  // namespace ostrel::config
