#include "kalvexcore-common/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "kalvexcore-common/base64.hpp"
#include "kalvexcore-common/text.hpp"
#include "os_random.hpp"

namespace kalvex::crypto {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// OpenSSL counts in int.
constexpr std::size_t kMaxLength = std::size_t{1} << 30;

// The newest queued OpenSSL error, and the queue cleared so that it does not
// leak into an unrelated later failure on this thread.
std::string openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

// Sets up AES-256-GCM with the key; the nonce is supplied later.
std::expected<CipherCtx, CryptoError> make_cipher(std::span<const std::uint8_t> key, bool encrypt) {
  if (key.size() != kKeyLength) return std::unexpected(CryptoError::invalid_key_length(kKeyLength, key.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(CryptoError::with_detail(CryptoError::Kind::CipherInit, openssl_error("EVP_CIPHER_CTX_new")));
  const int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr)
                         : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  if (ok != 1 || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLength), nullptr) != 1) {
    return std::unexpected(CryptoError::with_detail(CryptoError::Kind::CipherInit, openssl_error("AES-256-GCM set-up")));
  }
  return ctx;
}

}  // namespace

CryptoError CryptoError::invalid_key_length(std::size_t expected, std::size_t actual) {
  CryptoError e(Kind::InvalidKeyLength);
  e.expected_ = expected;
  e.actual_ = actual;
  return e;
}

CryptoError CryptoError::with_detail(Kind kind, std::string detail) {
  CryptoError e(kind);
  e.detail_ = std::move(detail);
  return e;
}

std::string CryptoError::message() const {
  switch (kind_) {
    case Kind::InvalidKeyLength: return fmt::format("AES-256 key must be exactly {} bytes, got {}", expected_, actual_);
    case Kind::CipherInit: return fmt::format("Failed to create cipher: {}", detail_);
    case Kind::Rng: return fmt::format("RNG failure: {}", detail_);
    case Kind::Encryption: return fmt::format("Encryption failed: {}", detail_);
    case Kind::InvalidBase64: return fmt::format("Invalid base64: {}", detail_);
    case Kind::CiphertextTooShort: return "Ciphertext too short";
    case Kind::DecryptionFailed: return "Decryption failed: invalid key or corrupted data";
    case Kind::InvalidUtf8: return fmt::format("Invalid UTF-8 in decrypted data: {}", detail_);
  }
  return "Unknown crypto error";
}

std::expected<std::string, CryptoError> encrypt_string(std::string_view plaintext, std::span<const std::uint8_t> key) {
  auto ctx = make_cipher(key, true);
  if (!ctx) return std::unexpected(ctx.error());
  if (const auto bad = text::find_invalid_utf8(plaintext)) {
    return std::unexpected(CryptoError::with_detail(CryptoError::Kind::Encryption,
                                                    fmt::format("plaintext is not valid UTF-8 at byte {}", *bad)));
  }

  if (plaintext.size() > kMaxLength) {
    return std::unexpected(CryptoError::with_detail(CryptoError::Kind::Encryption, "plaintext too large"));
  }

  std::vector<std::uint8_t> out(kNonceLength + plaintext.size() + kTagLength);
  if (auto r = detail::fill_os_random(std::span(out).first(kNonceLength)); !r) {
    return std::unexpected(CryptoError::with_detail(CryptoError::Kind::Rng, r.error()));
  }
  int len = 0;
  int tail = 0;
  if (EVP_EncryptInit_ex(ctx->get(), nullptr, nullptr, nullptr, out.data()) != 1 ||
      (!plaintext.empty() &&
       EVP_EncryptUpdate(ctx->get(), out.data() + kNonceLength, &len,
                         reinterpret_cast<const unsigned char*>(plaintext.data()), static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx->get(), out.data() + kNonceLength + len, &tail) != 1 ||
      static_cast<std::size_t>(len + tail) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLength),
                          out.data() + kNonceLength + plaintext.size()) != 1) {
    return std::unexpected(CryptoError::with_detail(CryptoError::Kind::Encryption, openssl_error("AES-256-GCM")));
  }
  return base64::encode(out);
}

std::expected<std::string, CryptoError> decrypt_string(std::string_view stored, std::span<const std::uint8_t> key) {
  auto ctx = make_cipher(key, false);
  if (!ctx) return std::unexpected(ctx.error());
  auto bytes = base64::decode(stored);
  if (!bytes) return std::unexpected(CryptoError::with_detail(CryptoError::Kind::InvalidBase64, std::move(bytes.error())));
  if (bytes->size() < kNonceLength) return std::unexpected(CryptoError::ciphertext_too_short());
  // Nonce only, or a body shorter than a tag: nothing that could authenticate.
  if (bytes->size() < kNonceLength + kTagLength) return std::unexpected(CryptoError::decryption_failed());

  const std::size_t n = bytes->size() - kNonceLength - kTagLength;
  const std::uint8_t* nonce = bytes->data();
  const std::uint8_t* body = nonce + kNonceLength;
  std::uint8_t* tag = bytes->data() + kNonceLength + n;
  std::string plain(n, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0;
  int tail = 0;
  const bool ok = EVP_DecryptInit_ex(ctx->get(), nullptr, nullptr, nullptr, nonce) == 1 &&
                  n <= kMaxLength && (n == 0 || EVP_DecryptUpdate(ctx->get(), dst, &len, body, static_cast<int>(n)) == 1) &&
                  EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLength), tag) == 1 &&
                  EVP_DecryptFinal_ex(ctx->get(), dst + len, &tail) == 1;
  if (!ok) {
    // Unauthenticated output must not linger in freed memory.
    OPENSSL_cleanse(plain.data(), plain.size());
    ERR_clear_error();
    return std::unexpected(CryptoError::decryption_failed());
  }
  if (const auto bad = text::find_invalid_utf8(plain)) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(CryptoError::with_detail(CryptoError::Kind::InvalidUtf8,
                                                    fmt::format("invalid UTF-8 sequence at byte {}", *bad)));
  }
  return plain;
}

}  // namespace kalvex::crypto
