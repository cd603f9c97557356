#include "server/config/encryptor.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel::config {
namespace {

using ::ostrel::testing::IsOk;
using ::ostrel::testing::IsOkAndHolds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Padded base64 of 32 bytes 0x00..0x1f.
constexpr std::string_view kKeyBase64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

EncryptorOptions WithEnv(std::map<std::string, std::string> env) {
  EncryptorOptions options;
  options.getenv = [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return options;
}

Encryptor MustKey(std::string_view key) {
  Result<Encryptor> e = Encryptor::FromKey(key);
  EXPECT_THAT(e, IsOk());
  return std::move(*e);
}

int ModeOf(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

TEST(EncryptorTest, RoundTripWithFreshNonces) {
  Encryptor enc = MustKey(std::string(32, 'k'));
  for (std::string plain : {std::string(), std::string("sk-ant-123"), std::string(1000, 'x')}) {
    SCOPED_TRACE(plain.size());
    Result<std::string> a = enc.Encrypt(plain);
    Result<std::string> b = enc.Encrypt(plain);
    ASSERT_THAT(a, IsOk());
    ASSERT_THAT(b, IsOk());
    EXPECT_THAT(*a, StartsWith("enc:v1:"));
    EXPECT_NE(*a, *b);
    // base64 of nonce + ciphertext + tag.
    EXPECT_EQ(a->size(), 7 + 4 * ((12 + plain.size() + 16 + 2) / 3));
    EXPECT_THAT(enc.Decrypt(*a), IsOkAndHolds(plain));
  }
}

TEST(EncryptorTest, DecryptFailuresAndPassThrough) {
  Encryptor enc = MustKey(std::string(32, 'k'));
  Encryptor other = MustKey(std::string(32, 'o'));
  Result<std::string> sealed = enc.Encrypt("secret");
  ASSERT_THAT(sealed, IsOk());
  std::string altered = *sealed;
  altered[10] = altered[10] == 'A' ? 'B' : 'A';

  EXPECT_THAT(enc.Decrypt("plain text"), IsOkAndHolds("plain text"));
  EXPECT_THAT(enc.Decrypt("enc:v2:abcd"), IsOkAndHolds("enc:v2:abcd"));

  struct Case {
    std::string name;
    const Encryptor& enc;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"nothing after prefix", enc, "enc:v1:", "config: encrypted value too short"},
      {"shorter than a nonce", enc, "enc:v1:AAAA", "config: encrypted value too short"},
      {"not base64", enc, "enc:v1:!!!!", "config: decode encrypted value: "},
      {"no tag", enc, "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAA", "config: decrypt: "},
      {"altered", enc, altered, "config: decrypt: "},
      {"other key", other, *sealed, "config: decrypt: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = c.enc.Decrypt(c.text);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(c.want));
  }
}

TEST(DecodeKeyTextTest, Base64OrRawThirtyTwoBytes) {
  const std::string raw32 = "0123456789abcdef0123456789ABCDE!";  // not base64 of 32 bytes
  EXPECT_THAT(DecodeKeyText(kKeyBase64), IsOkAndHolds(::testing::SizeIs(32)));
  EXPECT_EQ(DecodeKeyText(kKeyBase64)->front(), '\0');
  EXPECT_THAT(DecodeKeyText(raw32), IsOkAndHolds(raw32));
  for (size_t n : {43u, 45u, 0u, 31u}) {
    SCOPED_TRACE(n);
    Result<std::string> r = DecodeKeyText(std::string(n, 'a'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "key must be 32 bytes (base64-encoded or raw)");
  }
  // Unpadded base64 of 32 bytes is neither form.
  EXPECT_FALSE(DecodeKeyText(kKeyBase64.substr(0, 43)));
}

TEST(LoadOrCreateEncryptorTest, EnvironmentKeyWinsAndMustBeWellFormed) {
  ostrel::testing::TempDir home;
  // A good key file exists, yet a malformed variable is an error.
  home.WriteFile(".ostrel/config.key", std::string(kKeyBase64) + "\n");
  Result<Encryptor> bad = LoadOrCreateEncryptor(
      WithEnv({{"HOME", home.path().string()}, {"OSTREL_IO_CONFIG_ENCRYPTION_KEY", "short"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "config: invalid OSTREL_IO_CONFIG_ENCRYPTION_KEY: key must be 32 bytes "
            "(base64-encoded or raw)");

  Result<Encryptor> from_env = LoadOrCreateEncryptor(WithEnv(
      {{"HOME", home.path().string()}, {"OSTREL_IO_CONFIG_ENCRYPTION_KEY", std::string(32, 'e')}}));
  ASSERT_THAT(from_env, IsOk());
  Result<std::string> sealed = from_env->Encrypt("v");
  ASSERT_THAT(sealed, IsOk());
  EXPECT_THAT(MustKey(std::string(32, 'e')).Decrypt(*sealed), IsOkAndHolds("v"));
}

TEST(LoadOrCreateEncryptorTest, CreatesKeyFileOnceAndAnotherProcessReadsIt) {
  ostrel::testing::TempDir home;
  const EncryptorOptions options = WithEnv({{"HOME", (home.path() / "nested").string()}});
  const std::filesystem::path dir = home.path() / "nested" / ".ostrel";
  const std::filesystem::path file = dir / "config.key";
  EXPECT_EQ(KeyFilePath(options), file.string());

  Result<Encryptor> first = LoadOrCreateEncryptor(options);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(ModeOf(home.path() / "nested"), 0700);
  EXPECT_EQ(ModeOf(dir), 0700);
  EXPECT_EQ(ModeOf(file), 0600);
  const std::string contents = home.ReadFile("nested/.ostrel/config.key");
  ASSERT_EQ(contents.size(), 45u);
  EXPECT_EQ(contents.back(), '\n');
  EXPECT_THAT(DecodeKeyText(contents.substr(0, 44)), IsOkAndHolds(::testing::SizeIs(32)));

  Result<std::string> sealed = first->Encrypt("token-123");
  ASSERT_THAT(sealed, IsOk());

  // A second load in this process reads the same key back.
  Result<Encryptor> second = LoadOrCreateEncryptor(options);
  ASSERT_THAT(second, IsOk());
  EXPECT_THAT(second->Decrypt(*sealed), IsOkAndHolds("token-123"));
  EXPECT_EQ(home.ReadFile("nested/.ostrel/config.key"), contents);

  // So does another process.
  EXPECT_EXIT(
      {
        Result<Encryptor> child = LoadOrCreateEncryptor(options);
        std::exit(child && child->Decrypt(*sealed) == "token-123" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LoadOrCreateEncryptorTest, MalformedKeyFileIsAnErrorAndKept) {
  ostrel::testing::TempDir home;
  home.WriteFile(".ostrel/config.key", "  not a key  \n");
  Result<Encryptor> r = LoadOrCreateEncryptor(WithEnv({{"HOME", home.path().string()}}));
  ASSERT_FALSE(r);
  const std::string path = (home.path() / ".ostrel/config.key").string();
  EXPECT_EQ(r.error().message(),
            "config: invalid key file " + path + ": key must be 32 bytes (base64-encoded or raw)");
  EXPECT_EQ(home.ReadFile(".ostrel/config.key"), "  not a key  \n");

  // White space around a good key is trimmed.
  home.WriteFile(".ostrel/config.key", "\n " + std::string(kKeyBase64) + " \n");
  EXPECT_THAT(LoadOrCreateEncryptor(WithEnv({{"HOME", home.path().string()}})), IsOk());
}

TEST(LoadOrCreateEncryptorTest, UnreadableKeyFileIsReported) {
  ostrel::testing::TempDir home;
  home.WriteFile("plain-file", "x");  // a home that is a file: the key path cannot be read
  const std::string fake_home = (home.path() / "plain-file").string();
  Result<Encryptor> r = LoadOrCreateEncryptor(WithEnv({{"HOME", fake_home}}));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              StartsWith("config: read key file " + fake_home + "/.ostrel/config.key: "));
}

}  // namespace
}  // namespace ostrel::config
