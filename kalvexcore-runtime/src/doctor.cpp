#include "kalvexcore-runtime/doctor.hpp"

#include "kalvexcore-runtime/acp_tool_runtime.hpp"
#include "kalvexcore-runtime/node_runtime.hpp"

namespace kalvexcore_runtime::doctor {

namespace {
std::string pad(std::string_view s, size_t width) {
  std::string out(s);
  // Widths count characters, not bytes.
  size_t chars = 0;
  for (unsigned char c : out) {
    if ((c & 0xC0) != 0x80) ++chars;
  }
  if (chars < width) out.append(width - chars, ' ');
  return out;
}
}  // namespace

std::string reason_text(const UnavailableReason& r) {
  using K = UnavailableReason::Kind;
  switch (r.kind) {
    case K::DisabledByUser: return "disabled by user";
    case K::NoSpawnCommand: return "no spawn command configured (seed data bug)";
    case K::BridgeNotOnPath: return "bridge `" + r.name + "` not on $PATH";
    case K::CliNotOnPath: return "CLI `" + r.name + "` not on $PATH";
    case K::CliNotRunnable: return "CLI `" + r.name + "` is not runnable: " + r.error;
    case K::CommandNotOnPath: return "`" + r.name + "` not on $PATH";
    case K::ManagedToolUnavailable: return "managed `" + r.name + "` unavailable: " + r.error;
  }
  return "unavailable (no reason recorded \u2014 registry bug)";
}

std::string row_line(const DoctorRow& row) {
  return "    " + pad(row.name, 16) + " " + pad(row.status, 10) + " " + row.detail;
}

void print_environment_rows(std::ostream& out, std::string_view path_text, const std::filesystem::path& data_dir,
                            const std::vector<DoctorRow>& node_rows, const std::vector<DoctorRow>& acp_rows) {
  size_t segments = 1;
  for (char c : path_text) {
    if (c == ':') ++segments;
  }
  out << "Kalvex backend doctor \u2014 agent CLI detection self-check\n";
  out << "  data-dir       : " << data_dir.string() << "\n";
  out << "  PATH segments  : " << segments << "\n";
  out << "  PATH length    : " << path_text.size() << "\n";
  if (!node_rows.empty()) {
    out << "  node runtime   :\n";
    for (const auto& r : node_rows) out << row_line(r) << "\n";
  }
  if (!acp_rows.empty()) {
    out << "  managed acp    :\n";
    for (const auto& r : acp_rows) out << row_line(r) << "\n";
  }
  out << "\n";
}

void print_environment(std::ostream& out, std::string_view path_text, const std::filesystem::path& data_dir) {
  print_environment_rows(out, path_text, data_dir, node_runtime::doctor_snapshot(), acp_tool_runtime::doctor_snapshot());
}

void print_snapshot(std::ostream& out, const std::vector<AgentEntry>& entries) {
  size_t available = 0;
  for (const auto& e : entries) {
    if (e.available) ++available;
  }
  out << "Agents in catalog: " << entries.size() << "  available: " << available
      << "  unavailable: " << entries.size() - available << "\n\n";
  out << pad("ID", 32) << " " << pad("BACKEND", 10) << " " << pad("SOURCE", 14) << " " << pad("STATUS", 10)
      << " REASON / RESOLVED\n";
  out << std::string(110, '-') << "\n";
  for (const auto& e : entries) {
    std::string reason;
    if (e.available) {
      reason = e.resolved_path ? *e.resolved_path : "<internal>";
    } else {
      reason = e.reason ? reason_text(*e.reason) : "unavailable (no reason recorded \u2014 registry bug)";
    }
    out << pad(e.id, 32) << " " << pad(e.backend ? *e.backend : "-", 10) << " " << pad(e.source, 14) << " "
        << pad(e.available ? "available" : "missing", 10) << " " << reason << "\n";
  }
  if (available < entries.size()) {
    out << "\n";
    out << "Tip: rows marked `missing` could not resolve or run their CLI from this shell.\n";
    out << "     If a CLI is installed but missing here, the Electron app may inherit a different PATH \u2014\n";
    out << "     reproduce by launching the app from this same shell or check launchctl/setenv setup.\n";
  }
}

}  // namespace kalvexcore_runtime::doctor
