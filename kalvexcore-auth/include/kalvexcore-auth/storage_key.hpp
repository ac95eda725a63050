#pragma once
// The key that encrypts stored secrets (provider API keys, plugin
// credentials) must not follow the session signing secret: a password change
// replaces that secret, and a key derived from it anew at each start would
// leave every stored secret unreadable after the next restart.
//
// So the key is fixed once per data directory: the first start takes the key
// derived from the signing secret in force at that time (values stored under
// it so far stay readable) and writes it to <data_dir>/secret-storage.key;
// every later start reads that file, whatever the signing secret has become.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace kalvex::auth {

inline constexpr std::string_view kStorageKeyFileName = "secret-storage.key";
using StorageKey = std::array<std::uint8_t, 32>;

// Blocking (file I/O): run it on the blocking pool or at start-up. The file is
// one line of padded Base64, mode 0600, written to a temporary sibling and
// renamed into place. A file that exists but does not hold a 32-byte key is an
// error, never overwritten.
std::expected<StorageKey, std::string> load_or_create_storage_key(const std::filesystem::path& data_dir,
                                                                  std::span<const std::uint8_t, 32> derived_key);

}  // namespace kalvex::auth
