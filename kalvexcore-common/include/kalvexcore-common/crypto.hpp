#pragma once
// Encryption of secrets kept in the database (provider API keys, device keys,
// plugin credentials). The stored form is standard padded Base64 of
// nonce(12) | AES-256-GCM ciphertext | tag(16), without associated data.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kalvex::crypto {

inline constexpr std::size_t kKeyLength = 32;
inline constexpr std::size_t kNonceLength = 12;
inline constexpr std::size_t kTagLength = 16;

class CryptoError {
 public:
  enum class Kind : std::uint8_t {
    InvalidKeyLength,
    CipherInit,
    Rng,
    Encryption,
    InvalidBase64,
    CiphertextTooShort,
    DecryptionFailed,
    InvalidUtf8,
  };

  static CryptoError invalid_key_length(std::size_t expected, std::size_t actual);
  static CryptoError with_detail(Kind kind, std::string detail);  // CipherInit, Rng, Encryption, InvalidBase64, InvalidUtf8
  static CryptoError ciphertext_too_short() { return CryptoError(Kind::CiphertextTooShort); }
  static CryptoError decryption_failed() { return CryptoError(Kind::DecryptionFailed); }

  Kind kind() const noexcept { return kind_; }
  std::size_t expected_length() const noexcept { return expected_; }
  std::size_t actual_length() const noexcept { return actual_; }
  // The underlying library's description, for the variants that carry one.
  const std::string& detail() const noexcept { return detail_; }
  // "AES-256 key must be exactly 32 bytes, got 31", "Ciphertext too short", ...
  std::string message() const;

  friend bool operator==(const CryptoError&, const CryptoError&) = default;

 private:
  explicit CryptoError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::size_t expected_ = 0;
  std::size_t actual_ = 0;
  std::string detail_;
};

// `key` must be exactly 32 bytes. The plaintext must be valid UTF-8: a value
// that could never be decrypted back into text is refused up front.
std::expected<std::string, CryptoError> encrypt_string(std::string_view plaintext, std::span<const std::uint8_t> key);

// A wrong key and a damaged stored value both give DecryptionFailed.
std::expected<std::string, CryptoError> decrypt_string(std::string_view stored, std::span<const std::uint8_t> key);

}  // namespace kalvex::crypto
