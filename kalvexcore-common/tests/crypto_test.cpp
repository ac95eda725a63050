#include "kalvexcore-common/crypto.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-common/base64.hpp"

extern char** environ;

namespace {

using kalvex::crypto::CryptoError;
using Kind = CryptoError::Kind;

std::vector<std::uint8_t> test_key(std::uint8_t seed, std::size_t size = 32) {
  std::vector<std::uint8_t> k(size);
  for (std::size_t i = 0; i < size; ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
  return k;
}

std::string to_hex(std::string_view s) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

struct ChildOutput {
  int exit_code;
  std::vector<std::string> lines;
};

// Runs argv without a shell, collects standard output and reaps the child.
std::optional<ChildOutput> run_crypto_child(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ChildOutput result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, {}};
  std::size_t start = 0;
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    result.lines.push_back(out.substr(start, nl - start));
  }
  return result;
}

// A second AES-GCM implementation: Python's `cryptography` package.
//   enc KEYHEX PLAINHEX...  -> one stored form per line
//   dec KEYHEX STORED...    -> one plaintext (hex) per line, or FAIL
constexpr const char* kPythonPeer = R"(
import base64, os, sys
try:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:
    sys.exit(77)
mode, key = sys.argv[1], AESGCM(bytes.fromhex(sys.argv[2]))
for item in sys.argv[3:]:
    if mode == "enc":
        nonce = os.urandom(12)
        print(base64.b64encode(nonce + key.encrypt(nonce, bytes.fromhex(item), None)).decode())
    else:
        raw = base64.b64decode(item, validate=True)
        try:
            print(key.decrypt(raw[:12], raw[12:], None).hex())
        except Exception:
            print("FAIL")
)";

std::optional<std::vector<std::string>> python_peer(const std::string& mode, const std::vector<std::uint8_t>& key,
                                                    const std::vector<std::string>& items) {
  std::vector<std::string> args{"python3", "-c", kPythonPeer, mode,
                                to_hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()))};
  args.insert(args.end(), items.begin(), items.end());
  auto r = run_crypto_child(args);
  if (!r || r->exit_code == 77 || r->exit_code == 127) return std::nullopt;
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->lines.size(), items.size());
  return r->lines;
}

const std::vector<std::string>& sample_plaintexts() {
  static const std::vector<std::string> v{
      "", "a", "sk-live-0123456789abcdefghijklmnopqrstuvwxyz", "\xe5\xaf\x86\xe9\x92\xa5 \xf0\x9f\x94\x91",
      std::string(1000, 'x') + "end", std::string("nul\0inside", 10)};
  return v;
}

TEST(CryptoTest, RoundTripsWithAFreshNonceEachTime) {
  const auto key = test_key(1);
  for (const auto& plain : sample_plaintexts()) {
    SCOPED_TRACE(plain.substr(0, 20));
    auto a = kalvex::crypto::encrypt_string(plain, key);
    auto b = kalvex::crypto::encrypt_string(plain, key);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    const auto raw = kalvex::base64::decode(*a);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), plain.size() + 28);
    EXPECT_EQ(kalvex::crypto::decrypt_string(*a, key), plain);
    EXPECT_EQ(kalvex::crypto::decrypt_string(*b, key), plain);
  }
  auto empty = kalvex::crypto::encrypt_string("", key);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 40u);
}

TEST(CryptoTest, KeyLengthIsCheckedFirst) {
  const auto short_key = test_key(1, 31);
  const auto long_key = test_key(1, 33);
  const auto good = kalvex::crypto::encrypt_string("x", test_key(1));
  ASSERT_TRUE(good);
  for (std::string_view stored : {std::string_view(*good), std::string_view(""), std::string_view("!!not base64")}) {
    auto r = kalvex::crypto::decrypt_string(stored, short_key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CryptoError::invalid_key_length(32, 31));
    EXPECT_EQ(r.error().message(), "AES-256 key must be exactly 32 bytes, got 31");
  }
  auto e = kalvex::crypto::encrypt_string("x", short_key);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "AES-256 key must be exactly 32 bytes, got 31");
  EXPECT_EQ(kalvex::crypto::encrypt_string("x", long_key).error().message(),
            "AES-256 key must be exactly 32 bytes, got 33");
  EXPECT_EQ(kalvex::crypto::encrypt_string("x", {}).error().kind(), Kind::InvalidKeyLength);
}

TEST(CryptoTest, AnyChangedByteOrWrongKeyFailsAuthentication) {
  const auto key = test_key(3);
  const auto stored = kalvex::crypto::encrypt_string("top secret", key);
  ASSERT_TRUE(stored);
  const auto raw = *kalvex::base64::decode(*stored);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    for (std::uint8_t flip : {0x01, 0x80}) {
      auto damaged = raw;
      damaged[i] ^= flip;
      auto r = kalvex::crypto::decrypt_string(kalvex::base64::encode(damaged), key);
      ASSERT_FALSE(r) << "byte " << i;
      EXPECT_EQ(r.error().message(), "Decryption failed: invalid key or corrupted data");
    }
  }
  auto other = kalvex::crypto::decrypt_string(*stored, test_key(4));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), Kind::DecryptionFailed);
}

TEST(CryptoTest, ShortAndTruncatedStoredForms) {
  const auto key = test_key(5);
  const auto raw = *kalvex::base64::decode(*kalvex::crypto::encrypt_string("abc", key));
  struct Case {
    std::size_t keep;
    Kind kind;
  };
  const Case cases[] = {{0, Kind::CiphertextTooShort},  {11, Kind::CiphertextTooShort}, {12, Kind::DecryptionFailed},
                        {27, Kind::DecryptionFailed},   {28, Kind::DecryptionFailed},   {30, Kind::DecryptionFailed}};
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> cut(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(c.keep));
    auto r = kalvex::crypto::decrypt_string(kalvex::base64::encode(cut), key);
    ASSERT_FALSE(r) << c.keep;
    EXPECT_EQ(r.error().kind(), c.kind) << c.keep;
  }
  EXPECT_EQ(kalvex::crypto::decrypt_string("", key).error().message(), "Ciphertext too short");
}

TEST(CryptoTest, PlaintextThatIsNotUtf8IsRefusedBeforeEncrypting) {
  auto r = kalvex::crypto::encrypt_string("ok\xff", test_key(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Encryption);
  EXPECT_EQ(r.error().message(), "Encryption failed: plaintext is not valid UTF-8 at byte 2");
}

TEST(CryptoTest, ErrorMessages) {
  const std::pair<CryptoError, const char*> cases[] = {
      {CryptoError::invalid_key_length(32, 0), "AES-256 key must be exactly 32 bytes, got 0"},
      {CryptoError::with_detail(Kind::CipherInit, "x"), "Failed to create cipher: x"},
      {CryptoError::with_detail(Kind::Rng, "x"), "RNG failure: x"},
      {CryptoError::with_detail(Kind::Encryption, "x"), "Encryption failed: x"},
      {CryptoError::with_detail(Kind::InvalidBase64, "x"), "Invalid base64: x"},
      {CryptoError::ciphertext_too_short(), "Ciphertext too short"},
      {CryptoError::decryption_failed(), "Decryption failed: invalid key or corrupted data"},
      {CryptoError::with_detail(Kind::InvalidUtf8, "x"), "Invalid UTF-8 in decrypted data: x"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

TEST(Base64Test, StrictDecoding) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;  // nullopt: must be refused
  };
  const Case cases[] = {
      {"", std::string()},
      {"QQ==", std::string("A")},
      {"QUI=", std::string("AB")},
      {"QUJD", std::string("ABC")},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"AAAA", std::string(3, '\0')},
      {"QQ", std::nullopt},          // padding missing
      {"QUI", std::nullopt},
      {"QQ=", std::nullopt},         // padding incomplete
      {"QR==", std::nullopt},        // non-zero trailing bits
      {"QUJ=", std::nullopt},
      {"Q===", std::nullopt},        // one character cannot carry a byte
      {"====", std::nullopt},
      {"QQ==QQ==", std::nullopt},    // padding in the middle
      {"Q=Q=", std::nullopt},
      {"-_-_", std::nullopt},        // URL-safe alphabet
      {"QUJD\n", std::nullopt},      // white space
      {" QUJD", std::nullopt},
      {"QU JD", std::nullopt},
      {"QUJ\xc3\xa9", std::nullopt},
      {"QUJD=", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = kalvex::base64::decode(c.text);
    if (c.bytes) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(std::string(r->begin(), r->end()), *c.bytes);
      EXPECT_EQ(kalvex::base64::encode(*r), c.text);
    } else {
      ASSERT_FALSE(r);
      EXPECT_FALSE(r.error().empty());
      auto d = kalvex::crypto::decrypt_string(c.text, test_key(1));
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().kind(), Kind::InvalidBase64);
      EXPECT_EQ(d.error().message(), "Invalid base64: " + r.error());
    }
  }
}

TEST(Base64Test, EncodeDecodeAllLengthsAndByteValues) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 300; ++i) {
    const auto text = kalvex::base64::encode(bytes);
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    EXPECT_EQ(kalvex::base64::decode(text), bytes);
    bytes.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  }
}

TEST(CryptoCrossCheckTest, PythonDecryptsOurStoredForms) {
  const auto key = test_key(9);
  std::vector<std::string> stored;
  std::vector<std::string> expected;
  for (const auto& p : sample_plaintexts()) {
    stored.push_back(*kalvex::crypto::encrypt_string(p, key));
    expected.push_back(to_hex(p));
  }
  const auto out = python_peer("dec", key, stored);
  if (!out) GTEST_SKIP() << "python3 with the cryptography package is not available";
  EXPECT_EQ(*out, expected);
}

TEST(CryptoCrossCheckTest, WeDecryptPythonsStoredForms) {
  const auto key = test_key(11);
  std::vector<std::string> hex;
  for (const auto& p : sample_plaintexts()) hex.push_back(to_hex(p));
  hex.push_back("6f6bff");  // "ok\xff": authentic, but not text
  const auto out = python_peer("enc", key, hex);
  if (!out) GTEST_SKIP() << "python3 with the cryptography package is not available";
  ASSERT_EQ(out->size(), hex.size());
  for (std::size_t i = 0; i < sample_plaintexts().size(); ++i) {
    EXPECT_EQ(kalvex::crypto::decrypt_string((*out)[i], key), sample_plaintexts()[i]);
    EXPECT_EQ(kalvex::crypto::decrypt_string((*out)[i], test_key(12)).error().kind(), Kind::DecryptionFailed);
  }
  auto not_text = kalvex::crypto::decrypt_string(out->back(), key);
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().kind(), Kind::InvalidUtf8);
  EXPECT_EQ(not_text.error().message(), "Invalid UTF-8 in decrypted data: invalid UTF-8 sequence at byte 2");
}

}  // namespace
