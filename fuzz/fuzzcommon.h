// What the harnesses share: a quiet logger, a private temporary folder, the
// generated test PKI and small file helpers.
//
// The signing library has process-wide objects; the logger among them holds
// every line in memory until a log file is named. quiet() drops that buffer
// for good, so no line is kept or written (the level stays at DEBUG, so the
// callers' own level-dependent code still runs). Nothing here names a log
// file, so no harness writes outside its temporary folder.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "cLog.h"
#include "pkiOssl.h"

namespace fuzz {

inline void quiet() {
  _logger.setLogLevel(LOG_DEBUG);
  FILE* sink = std::fopen("/dev/null", "w");
  _logger.flush(sink);  // null: to standard output, once
  if (sink) std::fclose(sink);
}

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "harness setup failed: %s\n", what.c_str());
  std::exit(2);
}

namespace detail {
inline int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}
inline std::string& tempRoot() {
  static std::string root;
  return root;
}
inline void removeTempRoot() {
  if (!tempRoot().empty()) nftw(tempRoot().c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}
}  // namespace detail

// A folder of this process under $TMPDIR (or /tmp), removed at exit. The
// process keeps its working directory: libFuzzer resolves its corpus and
// artifact paths against it.
inline const std::string& tempDir() {
  std::string& root = detail::tempRoot();
  if (root.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kelvora-fuzz.XXXXXX";
    if (!mkdtemp(&tmpl[0])) fail("mkdtemp under " + tmpl);
    root = tmpl;
    std::atexit(detail::removeTempRoot);
  }
  return root;
}

inline std::string makeDir(const std::string& name) {
  const std::string p = tempDir() + "/" + name;
  if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + p);
  return p;
}

inline void writeFile(const std::string& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) fail("open " + path);
  if (size && std::fwrite(data, 1, size, f) != size) fail("write " + path);
  std::fclose(f);
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  writeFile(path, bytes.data(), bytes.size());
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fuzz input as a NUL-terminated text (cut at its first NUL, as the
// library's C strings are).
inline std::string text(const uint8_t* data, size_t size) {
  std::string t(reinterpret_cast<const char*>(data), size);
  return t.substr(0, t.find('\0'));
}

// The test PKI of tests/support/testpki.py, in $KELVORA_TESTPKI.
namespace pki_files {

inline const std::string& dir() {
  static const std::string d = [] {
    const char* e = std::getenv("KELVORA_TESTPKI");
    if (!e || !*e)
      fail("KELVORA_TESTPKI does not name a test PKI folder (tests/support/testpki.py --out DIR)");
    return std::string(e);
  }();
  return d;
}

// manifest.txt: "dotted.key=value" lines.
inline std::string fact(const std::string& key) {
  static const std::map<std::string, std::string> m = [] {
    std::map<std::string, std::string> out;
    std::istringstream in(readFile(dir() + "/manifest.txt"));
    std::string line;
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }();
  auto it = m.find(key);
  if (it == m.end()) fail("no " + key + " in the test PKI manifest");
  return it->second;
}

inline std::string path(const std::string& factKey) { return dir() + "/" + fact(factKey); }

inline pki::UniquePtr<X509> cert(const std::string& name) {
  pki::UniquePtr<BIO> bio(BIO_new_file(path("certs." + name + ".pem").c_str(), "r"));
  pki::UniquePtr<X509> x(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!x) fail("certificate " + name);
  return x;
}

// Copies the file of a manifest key (e.g. "crl.inter_reasons.path") to `dst`.
inline void copy(const std::string& factKey, const std::string& dst) {
  writeFile(dst, readFile(path(factKey)));
}

}  // namespace pki_files

}  // namespace fuzz
