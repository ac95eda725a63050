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

// The operating system and processor the engine was built for, as the
// engine's system prompt names them.
#if defined(__APPLE__)
inline constexpr std::string_view kOsName = "macos";
#elif defined(__linux__)
inline constexpr std::string_view kOsName = "linux";
#else
inline constexpr std::string_view kOsName = "unknown";
#endif
#if defined(__x86_64__)
inline constexpr std::string_view kArchName = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArchName = "aarch64";
#else
inline constexpr std::string_view kArchName = "unknown";
#endif

// The one Node.js release every build runs.
inline constexpr std::string_view kNodeVersion = "24.20.0";

// SHA-256 of the pinned archives node-v<version>-<platform>.<extension> as
// the Node.js project publishes them in the release's SHASUMS256.txt. Every
// downloaded archive is checked against the one of this build before anything
// is unpacked.
inline constexpr std::string_view kNodeArchiveSha256LinuxX64 =
    "855d581f8a4eb1a8117e3426de25fe02770592febcfb31369aee1ffbfee9e8ec";
inline constexpr std::string_view kNodeArchiveSha256DarwinX64 =
    "9e5b2644cf107befb6aefca676b96d3296bc10138096f022ed378d6233ed81f4";
#if defined(__APPLE__) && defined(__x86_64__)
inline constexpr std::string_view kNodeArchiveSha256 = kNodeArchiveSha256DarwinX64;
#elif defined(__linux__) && defined(__x86_64__)
inline constexpr std::string_view kNodeArchiveSha256 = kNodeArchiveSha256LinuxX64;
#else
inline constexpr std::string_view kNodeArchiveSha256 = "";
#endif

}  // namespace kalvexcore_runtime::platform
