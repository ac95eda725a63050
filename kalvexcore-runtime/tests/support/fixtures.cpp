#include "support/fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "kalvexcore-runtime/resolver.hpp"

namespace kalvex_test {

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                         fs::perms::others_exec);
}

void make_fake_node_root(const fs::path& root, const std::string& node_version, const std::string& npm_body) {
  write_script(root / "bin/node", "if [ \"$1\" = --version ]; then echo " + node_version + "; exit 0; fi\nexit 0");
  write_script(root / "bin/npm", "if [ \"$1\" = --version ]; then echo 10.9.0; exit 0; fi\n" + npm_body);
  write_script(root / "bin/npx", "if [ \"$1\" = --version ]; then echo 10.9.0; exit 0; fi\nexit 0");
}

MachineNode machine_node() {
  MachineNode m;
  const auto node = kalvexcore_runtime::resolver::resolve_command_path("node");
  const auto npm = kalvexcore_runtime::resolver::resolve_command_path("npm");
  if (!node || !npm) throw std::runtime_error("the tests need node and npm on PATH");
  m.node = fs::canonical(*node);
  // bin/npm links to <npm package>/bin/npm-cli.js in every layout (the
  // distribution's lib/node_modules/npm, Debian's /usr/share/nodejs/npm).
  m.npm_package = fs::canonical(*npm).parent_path().parent_path();
  if (!fs::exists(m.npm_package / "package.json")) {
    throw std::runtime_error("npm on PATH is not inside an npm package: " + npm->string());
  }
  FILE* p = ::popen(("'" + m.node.string() + "' --version").c_str(), "r");
  if (!p) throw std::runtime_error("could not run node --version");
  char buf[128];
  while (std::fgets(buf, sizeof buf, p)) m.version += buf;
  ::pclose(p);
  while (!m.version.empty() && (m.version.back() == '\n' || m.version.back() == '\r')) m.version.pop_back();
  if (!m.version.empty() && m.version.front() == 'v') m.version.erase(0, 1);
  return m;
}

void make_machine_node_root(const fs::path& root) {
  const MachineNode m = machine_node();
  fs::create_directories(root / "bin");
  fs::create_directories(root / "lib/node_modules");
  fs::create_symlink(m.node, root / "bin/node");
  fs::create_symlink(m.npm_package, root / "lib/node_modules/npm");
}

namespace {
void write_archive(const fs::path& out, const std::vector<ArchiveEntry>& entries, bool zip) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  archive_write_open_filename(a, out.c_str());
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_mtime(en, 1700000000, 0);
    switch (e.type) {
      case ArchiveEntry::Type::File:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_perm(en, e.mode);
        archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::Type::Dir:
        archive_entry_set_filetype(en, AE_IFDIR);
        archive_entry_set_perm(en, e.mode == 0644 ? 0755 : e.mode);
        break;
      case ArchiveEntry::Type::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_perm(en, 0777);
        archive_entry_set_symlink(en, e.data.c_str());
        break;
      case ArchiveEntry::Type::Hardlink:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_perm(en, e.mode);
        archive_entry_set_hardlink(en, e.data.c_str());
        archive_entry_set_size(en, 0);
        break;
    }
    archive_write_header(a, en);
    if (e.type == ArchiveEntry::Type::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}
}  // namespace

void write_tar_gz(const fs::path& out, const std::vector<ArchiveEntry>& entries) { write_archive(out, entries, false); }
void write_zip(const fs::path& out, const std::vector<ArchiveEntry>& entries) { write_archive(out, entries, true); }

std::vector<ArchiveEntry> tree_entries(const fs::path& dir, const std::string& prefix) {
  std::vector<ArchiveEntry> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = prefix + "/" + fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out.push_back({ArchiveEntry::Type::Symlink, name, fs::read_symlink(it->path()).string()});
    } else if (it->is_directory()) {
      out.push_back({ArchiveEntry::Type::Dir, name, ""});
    } else {
      struct stat st {};
      ::stat(it->path().c_str(), &st);
      out.push_back({ArchiveEntry::Type::File, name, read_file(it->path()), static_cast<unsigned>(st.st_mode & 07777)});
    }
  }
  return out;
}

std::string sha256_file(const fs::path& p) {
  const std::string data = read_file(p);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s += hex[d[i] >> 4];
    s += hex[d[i] & 15];
  }
  return s;
}

void ProcessTest::SetUp() { become_subreaper(); }

void ProcessTest::TearDown() {
  const auto left = settle_descendants();
  EXPECT_TRUE(left.empty()) << "left running: " << describe(left);
}

}  // namespace kalvex_test
