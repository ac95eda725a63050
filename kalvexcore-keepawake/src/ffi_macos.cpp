// The platform layer on macOS: thin wrappers over IOKit power management,
// CoreFoundation, CoreGraphics, the private DisplayServices framework
// (loaded at run time) and /usr/bin/pmset. Every rule that needs no system
// (kernel release, refusal texts, clamping, the power type, the display
// choice) is in ffi_shared.cpp, where it is tested on every platform.
#include <ApplicationServices/ApplicationServices.h>
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/ps/IOPSKeys.h>
#include <IOKit/ps/IOPowerSources.h>
#include <IOKit/pwr_mgt/IOPMLib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <libproc.h>
#include <mach/mach.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "kalvexcore-keepawake/ffi.hpp"
#include "kalvexcore-keepawake/ffi_shared.hpp"

namespace kalvex::keepawake::ffi {
namespace {

constexpr const char* kDisplayServices = "/System/Library/PrivateFrameworks/DisplayServices.framework/DisplayServices";
constexpr uint32_t kClamshellSelector = 12;
// The default main port (kIOMainPortDefault, formerly kIOMasterPortDefault).
constexpr mach_port_t kDefaultPort = MACH_PORT_NULL;

// UTF-8 text to a new CFString; the caller releases it.
CFStringRef cfstring(const char* text) { return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8); }

struct Released {
  CFTypeRef ref;
  ~Released() {
    if (ref != nullptr) CFRelease(ref);
  }
};

using GetBrightness = int (*)(CGDirectDisplayID, float*);
using SetBrightness = int (*)(CGDirectDisplayID, float);
using CanChangeBrightness = bool (*)(CGDirectDisplayID);

struct BrightnessApi {
  GetBrightness get = nullptr;
  SetBrightness set = nullptr;
  CanChangeBrightness can_change = nullptr;
  std::optional<std::string> refusal;
};

std::int32_t os_major() {
  char buf[64] = {};
  size_t len = sizeof buf;
  if (sysctlbyname("kern.osrelease", buf, &len, nullptr, 0) != 0) return 0;
  return darwin_major(std::string_view(buf, strnlen(buf, sizeof buf)));
}

// Resolved on first use and kept (the library stays loaded); a refusal is
// never retried.
const BrightnessApi& brightness_resolve() {
  static const BrightnessApi api = [] {
    BrightnessApi a;
    const auto major = os_major();
    if (!brightness_release_supported(major)) {
      a.refusal = release_refusal(major);
      return a;
    }
    void* lib = dlopen(kDisplayServices, RTLD_LAZY);
    if (lib == nullptr) {
      a.refusal = std::string(kNotLoaded);
      return a;
    }
    a.get = reinterpret_cast<GetBrightness>(dlsym(lib, "DisplayServicesGetBrightness"));
    a.set = reinterpret_cast<SetBrightness>(dlsym(lib, "DisplayServicesSetBrightness"));
    a.can_change = reinterpret_cast<CanChangeBrightness>(dlsym(lib, "DisplayServicesCanChangeBrightness"));
    if (a.get == nullptr || a.set == nullptr || a.can_change == nullptr) {
      a = BrightnessApi{};
      a.refusal = std::string(kMissingSymbol);
    }
    return a;
  }();
  return api;
}

CGDirectDisplayID builtin_display() {
  CGDirectDisplayID ids[kMaxDisplays];
  uint32_t count = 0;
  std::optional<std::span<const std::uint32_t>> online;
  if (CGGetOnlineDisplayList(kMaxDisplays, ids, &count) == kCGErrorSuccess)
    online = std::span<const std::uint32_t>(ids, std::min<std::size_t>(count, kMaxDisplays));
  return choose_builtin_display(CGMainDisplayID(), online, [](std::uint32_t id) { return is_builtin(id); });
}

}  // namespace

std::expected<std::uint32_t, std::int32_t> SystemAssertion::acquire() {
  const Released type{cfstring("PreventUserIdleSystemSleep")};
  const Released name{cfstring("Velnor Keep Awake")};
  const Released reason{cfstring("keep awake enabled by Velnor")};
  IOPMAssertionID id = 0;
  IOReturn rc = IOPMAssertionCreateWithDescription(static_cast<CFStringRef>(type.ref), static_cast<CFStringRef>(name.ref),
                                                   nullptr, static_cast<CFStringRef>(reason.ref), nullptr, 0, nullptr, &id);
  if (rc != kIOReturnSuccess) {
    rc = IOPMAssertionCreateWithName(static_cast<CFStringRef>(type.ref), 255, static_cast<CFStringRef>(name.ref), &id);
    if (rc != kIOReturnSuccess) return std::unexpected(static_cast<std::int32_t>(rc));
  }
  return static_cast<std::uint32_t>(id);
}

void SystemAssertion::release(std::uint32_t id) {
  if (id != 0) IOPMAssertionRelease(id);
}

PowerState on_ac_power() {
  CFTypeRef snapshot = IOPSCopyPowerSourcesInfo();
  if (snapshot == nullptr) return PowerState::Unknown;
  const Released held{snapshot};
  CFStringRef type = IOPSGetProvidingPowerSourceType(snapshot);  // not ours to release
  if (type == nullptr) return PowerState::Unknown;
  char buf[32];
  if (!CFStringGetCString(type, buf, sizeof buf, kCFStringEncodingUTF8)) return PowerState::Unknown;
  return power_from_type(std::string_view(buf));
}

std::int32_t set_clamshell_sleep_disabled(bool disabled) {
  io_service_t service = IOServiceGetMatchingService(kDefaultPort, IOServiceMatching("IOPMrootDomain"));
  if (service == IO_OBJECT_NULL) return kNoRootDomain;
  io_connect_t connect = IO_OBJECT_NULL;
  const kern_return_t opened = IOServiceOpen(service, mach_task_self(), 0, &connect);
  IOObjectRelease(service);
  if (opened != KERN_SUCCESS) return static_cast<std::int32_t>(opened);
  const uint64_t input = disabled ? 1 : 0;
  const kern_return_t rc = IOConnectCallScalarMethod(connect, kClamshellSelector, &input, 1, nullptr, nullptr);
  IOServiceClose(connect);
  return static_cast<std::int32_t>(rc);
}

std::optional<bool> lid_closed() {
  io_registry_entry_t root = IORegistryGetRootEntry(kDefaultPort);
  if (root == IO_OBJECT_NULL) return std::nullopt;
  CFTypeRef value = IORegistryEntrySearchCFProperty(root, kIOServicePlane, CFSTR("AppleClamshellState"),
                                                    kCFAllocatorDefault, kIORegistryIterateRecursively);
  IOObjectRelease(root);
  if (value == nullptr) return std::nullopt;
  const Released held{value};
  if (CFGetTypeID(value) != CFBooleanGetTypeID()) return std::nullopt;
  return CFBooleanGetValue(static_cast<CFBooleanRef>(value));
}

std::optional<std::string> brightness_refusal() { return brightness_resolve().refusal; }

bool brightness_changeable() {
  const auto& api = brightness_resolve();
  return api.can_change != nullptr && api.can_change(builtin_display());
}

std::optional<float> read_brightness() {
  const auto& api = brightness_resolve();
  if (api.get == nullptr) return std::nullopt;
  float value = 0;
  if (api.get(builtin_display(), &value) != 0) return std::nullopt;
  return value;
}

std::expected<void, std::string> set_brightness(float value) {
  const auto& api = brightness_resolve();
  if (api.set == nullptr) return std::unexpected(api.refusal.value_or(std::string(kUnavailable)));
  if (api.set(builtin_display(), clamp_brightness(value)) != 0) return std::unexpected(std::string(kSetFailed));
  return {};
}

std::optional<std::vector<std::uint32_t>> active_displays() {
  CGDirectDisplayID ids[kMaxDisplays];
  uint32_t count = 0;
  if (CGGetActiveDisplayList(kMaxDisplays, ids, &count) != kCGErrorSuccess) return std::nullopt;
  return std::vector<std::uint32_t>(ids, ids + std::min<std::size_t>(count, kMaxDisplays));
}

bool is_builtin(std::uint32_t display) { return CGDisplayIsBuiltin(display); }

double seconds_since_last_input() {
  return CGEventSourceSecondsSinceLastEventType(kCGEventSourceStateHIDSystemState, kCGAnyInputEventType);
}

void display_sleep_child() {
  const int null = open("/dev/null", O_RDWR);
  if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0) _exit(127);
  char program[] = "/usr/bin/pmset";
  char verb[] = "displaysleepnow";
  char* argv[] = {program, verb, nullptr};
  execv(program, argv);
  _exit(127);
}

std::optional<std::string> process_path(pid_t pid) {
  char buf[PROC_PIDPATHINFO_MAXSIZE];
  const int n = proc_pidpath(pid, buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace kalvex::keepawake::ffi
