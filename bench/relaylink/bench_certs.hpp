#pragma once
// The relaylink benchmarks' identity: a private CA and one certificate for
// both roles, made with the openssl command in a fresh directory under /tmp.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace relaylink::bench {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ca.pem, peer.pem and peer.key (clientAuth and serverAuth).
inline std::filesystem::path make_certificates() {
  char tmpl[] = "/tmp/relaylink-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  const std::string d = tmpl;
  const std::string script =
      "set -e; cd '" + d + "'; exec 2>/dev/null; "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=ca "
      "  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign; "
      "openssl req -newkey rsa:2048 -nodes -keyout peer.key -out peer.csr -subj /CN=peer; "
      "printf 'extendedKeyUsage=clientAuth,serverAuth\\nbasicConstraints=CA:FALSE\\n' > peer.cnf; "
      "openssl x509 -req -in peer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out peer.pem -days 2 -extfile peer.cnf";
  if (std::system(script.c_str()) != 0) throw std::runtime_error("openssl failed");
  return d;
}

}  // namespace relaylink::bench
