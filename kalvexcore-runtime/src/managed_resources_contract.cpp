#include "kalvexcore-runtime/managed_resources_contract.hpp"

#include <array>
#include <set>

#include "json_read.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-runtime/platform.hpp"
#include "util.hpp"

namespace kalvexcore_runtime::managed_resources_contract {

namespace fs = std::filesystem;
using Error = ManagedResourcesContractError;

namespace {

constexpr std::array<std::string_view, 6> kRuntimeKeys = {"darwin-x64", "darwin-arm64", "linux-x64",
                                                           "linux-arm64", "win32-x64",   "win32-arm64"};

std::string quoted(std::string_view s) {
  std::string out = "\"";
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 16) out += hex[c >> 4];
          out += hex[c & 15];
          out += "}";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::unexpected<Error> fail(std::string m) { return std::unexpected(Error{std::move(m)}); }

std::expected<void, Error> required(std::string_view value, const std::string& field) {
  if (value.empty()) return fail(field + " is required");
  return {};
}

struct LocalManifest {
  std::string entrypoint;
  std::vector<std::string> path_entries;
};

std::expected<LocalManifest, std::string> read_tool_local_manifest(std::string_view text) {
  auto j = detail::parse_json_strict(text);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected(std::string("invalid type: expected a JSON object"));
  LocalManifest m;
  if (!j->contains("entrypoint")) return std::unexpected(std::string("missing field `entrypoint`"));
  if (!j->contains("path_entries")) return std::unexpected(std::string("missing field `path_entries`"));
  const auto& e = (*j)["entrypoint"];
  if (!e.is_string()) return std::unexpected(std::string("invalid type for `entrypoint`: expected a string"));
  m.entrypoint = e.get<std::string>();
  const auto& p = (*j)["path_entries"];
  if (!p.is_array()) return std::unexpected(std::string("invalid type for `path_entries`: expected a sequence"));
  for (const auto& item : p) {
    if (!item.is_string()) return std::unexpected(std::string("invalid type in `path_entries`: expected a string"));
    m.path_entries.push_back(item.get<std::string>());
  }
  return m;
}

}  // namespace

std::string serialize_contract(const ManagedResourcesContract& c) {
  nlohmann::ordered_json j;
  j["schemaVersion"] = c.schema_version;
  j["runtimeKey"] = c.runtime_key;
  j["node"]["version"] = c.node.version;
  j["node"]["root"] = c.node.root;
  j["node"]["executable"] = c.node.executable;
  j["acpTools"] = nlohmann::ordered_json::array();
  for (const auto& t : c.acp_tools) {
    nlohmann::ordered_json e;
    e["slug"] = t.slug;
    e["version"] = t.version;
    e["packageName"] = t.package_name;
    e["root"] = t.root;
    e["platformDirectory"] = t.platform_directory;
    e["manifest"] = t.manifest;
    e["entrypoint"] = t.entrypoint;
    e["pathEntries"] = t.path_entries;
    e["requiredFiles"] = t.required_files;
    e["requiredDirectories"] = t.required_directories;
    e["platformExecutable"] = t.platform_executable;
    j["acpTools"].push_back(std::move(e));
  }
  return j.dump(2) + "\n";
}

std::expected<void, Error> validate_contract_relative_path(std::string_view text) {
  const auto bad = [&] { return fail("invalid relative contract path " + quoted(text)); };
  if (text.empty() || text.find('\\') != std::string_view::npos || text.front() == '/') return bad();
  bool first = true;
  for (const auto& part : detail::split(text, '/')) {
    if (part.empty()) continue;
    if (part == "..") return bad();
    if (part == "." && first) return bad();
    first = false;
  }
  return {};
}

std::expected<void, Error> validate_contract_relative_path_field(std::string_view field, std::string_view text) {
  auto r = validate_contract_relative_path(text);
  if (!r) return fail(std::string(field) + ": " + r.error().message);
  return {};
}

std::expected<std::string, Error> relative_contract_path(const fs::path& root, const fs::path& path) {
  const auto rc = detail::components(root);
  const auto pc = detail::components(path);
  if (pc.size() < rc.size() || !std::equal(rc.begin(), rc.end(), pc.begin())) {
    return fail("path " + path.string() + " is not under managed resources root " + root.string());
  }
  std::vector<std::string> rest(pc.begin() + static_cast<long>(rc.size()), pc.end());
  std::string text = kalvex::text::lossy_utf8(detail::join(rest, "/"));
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (auto v = validate_contract_relative_path(text); !v) return std::unexpected(v.error());
  return text;
}

std::expected<void, Error> validate_contract(const fs::path& root, const ManagedResourcesContract& c) {
  if (c.schema_version != 1) return fail("unsupported schemaVersion " + std::to_string(c.schema_version));
  if (auto r = required(c.runtime_key, "runtimeKey"); !r) return r;
  if (std::find(kRuntimeKeys.begin(), kRuntimeKeys.end(), c.runtime_key) == kRuntimeKeys.end()) {
    return fail("unsupported runtimeKey " + c.runtime_key);
  }
  if (auto r = required(c.node.version, "node.version"); !r) return r;
  if (auto r = validate_contract_relative_path_field("node.root", c.node.root); !r) return r;
  if (auto r = validate_contract_relative_path_field("node.executable", c.node.executable); !r) return r;
  std::set<std::string> slugs;
  for (const auto& t : c.acp_tools) {
    const std::string l = "acpTools[" + t.slug + "]";
    if (auto r = required(t.slug, "acpTools[].slug"); !r) return r;
    if (!slugs.insert(t.slug).second) return fail("duplicate acpTools slug " + t.slug);
    if (auto r = required(t.version, l + ".version"); !r) return r;
    if (auto r = required(t.package_name, l + ".packageName"); !r) return r;
    if (auto r = validate_contract_relative_path_field(l + ".root", t.root); !r) return r;
    if (auto r = required(t.platform_directory, l + ".platformDirectory"); !r) return r;
    if (t.platform_directory != c.runtime_key) {
      return fail(l + ".platformDirectory " + t.platform_directory + " does not match runtimeKey " + c.runtime_key);
    }
    if (auto r = validate_contract_relative_path_field(l + ".manifest", t.manifest); !r) return r;
    if (auto r = validate_contract_relative_path_field(l + ".entrypoint", t.entrypoint); !r) return r;
    for (size_t i = 0; i < t.path_entries.size(); ++i) {
      if (auto r = validate_contract_relative_path_field(l + ".pathEntries[" + std::to_string(i) + "]", t.path_entries[i]); !r) return r;
    }
    if (t.required_files.empty()) return fail(l + ".requiredFiles must not be empty");
    for (size_t i = 0; i < t.required_files.size(); ++i) {
      if (auto r = validate_contract_relative_path_field(l + ".requiredFiles[" + std::to_string(i) + "]", t.required_files[i]); !r) return r;
    }
    if (t.required_directories.empty()) return fail(l + ".requiredDirectories must not be empty");
    for (size_t i = 0; i < t.required_directories.size(); ++i) {
      if (auto r = validate_contract_relative_path_field(l + ".requiredDirectories[" + std::to_string(i) + "]",
                                                         t.required_directories[i]);
          !r) {
        return r;
      }
    }
    if (auto r = validate_contract_relative_path_field(l + ".platformExecutable", t.platform_executable); !r) return r;
  }
  for (const char* needed : {"codex-acp", "claude-agent-acp"}) {
    if (!slugs.count(needed)) return fail(std::string("missing required acpTools slug ") + needed);
  }

  const auto need_dir = [](const fs::path& p) -> std::expected<void, Error> {
    if (!detail::is_dir(p)) return fail("required directory missing: " + p.string());
    return {};
  };
  const auto need_file = [](const fs::path& p) -> std::expected<void, Error> {
    if (!detail::is_file(p)) return fail("required file missing: " + p.string());
    return {};
  };
  const fs::path node_root = root / c.node.root;
  if (auto r = need_dir(node_root); !r) return r;
  if (auto r = need_file(node_root / c.node.executable); !r) return r;
  for (const auto& t : c.acp_tools) {
    const fs::path tool = root / t.root;
    if (auto r = need_dir(tool); !r) return r;
    const fs::path manifest = tool / t.manifest;
    if (auto r = need_file(manifest); !r) return r;
    auto text = detail::read_file(manifest);
    if (!text) return fail("read local manifest " + manifest.string() + ": " + detail::io_text(text.error()));
    auto local = read_tool_local_manifest(*text);
    if (!local) return fail("parse local managed ACP manifest failed for " + manifest.string() + ": " + local.error());
    if (local->entrypoint != t.entrypoint) {
      return fail("local manifest entrypoint mismatch for " + t.slug + ": expected " + t.entrypoint + ", got " +
                  local->entrypoint);
    }
    if (local->path_entries != t.path_entries) return fail("local manifest path_entries mismatch for " + t.slug);
    if (auto r = need_file(tool / t.entrypoint); !r) return r;
    for (const auto& f : t.required_files) {
      if (auto r = need_file(tool / f); !r) return r;
    }
    for (const auto& d : t.required_directories) {
      if (auto r = need_dir(tool / d); !r) return r;
    }
    if (auto r = need_file(tool / t.platform_executable); !r) return r;
  }
  return {};
}

std::expected<fs::path, Error> write_contract(const fs::path& root, const ManagedResourcesContract& c) {
  if (auto r = validate_contract(root, c); !r) return std::unexpected(r.error());
  const std::string text = serialize_contract(c);
  const fs::path path = root / "manifest.json";
  if (auto w = detail::write_file(path, text); !w) {
    return fail("write contract " + path.string() + ": " + detail::io_text(w.error()));
  }
  return path;
}

}  // namespace kalvexcore_runtime::managed_resources_contract

namespace kalvexcore_runtime::node_runtime::managed {

std::expected<managed_resources_contract::ManagedNodeResourceContract, NodeRuntimeError> managed_node_contract_for_export(
    const std::filesystem::path& root, const std::filesystem::path& exported_node_root) {
  auto rel = managed_resources_contract::relative_contract_path(root, exported_node_root);
  if (!rel) return std::unexpected(NodeRuntimeError{"managed Node contract path: " + rel.error().message});
  auto spec = platform_spec();
  if (!spec) return std::unexpected(spec.error());
  const std::string dir = spec->directory_name();
  if (rel->size() < dir.size() || rel->compare(rel->size() - dir.size(), dir.size(), dir) != 0) {
    return std::unexpected(NodeRuntimeError{"exported managed Node root " + exported_node_root.string() +
                                            " does not match expected " + dir + " for " + spec->platform_key});
  }
  return managed_resources_contract::ManagedNodeResourceContract{std::string(platform::kNodeVersion), *rel, spec->executable};
}

}  // namespace kalvexcore_runtime::node_runtime::managed
