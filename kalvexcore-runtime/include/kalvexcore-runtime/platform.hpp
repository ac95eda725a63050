#pragma once
// The machine this build prepares managed Node.js and the managed ACP tools
// for. Everything platform-specific about those downloads and npm installs is
// chosen here, at compile time, and nowhere else.
#include <string_view>

namespace kalvexcore_runtime::platform {

#if defined(__APPLE__) && defined(__x86_64__)
inline constexpr bool kSupported = true;
// Node's own name for the platform, used in the archive and directory names.
inline constexpr std::string_view kNodePlatform = "darwin-x64";
// The key under which prepared resources are filed (tool roots, manifest).
inline constexpr std::string_view kKey = "darwin-x64";
// What npm is told to install optional native packages for.
inline constexpr std::string_view kNpmOs = "darwin";
inline constexpr std::string_view kNpmCpu = "x64";
inline constexpr std::string_view kNodeArchiveExtension = "tar.gz";
#elif defined(__linux__) && defined(__x86_64__)
inline constexpr bool kSupported = true;
inline constexpr std::string_view kNodePlatform = "linux-x64";
inline constexpr std::string_view kKey = "linux-x64";
inline constexpr std::string_view kNpmOs = "linux";
inline constexpr std::string_view kNpmCpu = "x64";
inline constexpr std::string_view kNodeArchiveExtension = "tar.gz";
#else
inline constexpr bool kSupported = false;
inline constexpr std::string_view kNodePlatform = "";
inline constexpr std::string_view kKey = "";
inline constexpr std::string_view kNpmOs = "";
inline constexpr std::string_view kNpmCpu = "";
inline constexpr std::string_view kNodeArchiveExtension = "";
#endif

// The one Node.js release every build runs.
inline constexpr std::string_view kNodeVersion = "24.20.0";

// SHA-256 of the pinned archive node-v<version>-<platform>.<extension> as the
// Node.js project publishes it in SHASUMS256.txt. Every downloaded archive is
// checked against this value (or the value given through the download
// settings) before anything is unpacked, so a wrong value fails closed.
// RELEASE: these must be copied from the release's SHASUMS256.txt; the
// distribution site was not reachable when this was written, so until then
// every download from the built-in sources fails its checksum.
#if defined(__APPLE__) && defined(__x86_64__)
inline constexpr std::string_view kNodeArchiveSha256 =
    "0000000000000000000000000000000000000000000000000000000000000000";
#elif defined(__linux__) && defined(__x86_64__)
inline constexpr std::string_view kNodeArchiveSha256 =
    "0000000000000000000000000000000000000000000000000000000000000000";
#else
inline constexpr std::string_view kNodeArchiveSha256 = "";
#endif

}  // namespace kalvexcore_runtime::platform
