// Access to the generated test PKI for the GoogleTest suites: manifest facts,
// file paths and loaded certificates. The folder is $KELVORA_TESTPKI (the ctest
// entries make one per run and name it there), else the build's own.
#pragma once

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "pkiOssl.h"

namespace testpki {

// Password-protection settings of the stated forms for test properties files
// (128 hex digits; a prefix and four groups of digits).
inline constexpr char kLicense[] =
    "00112233445566778899AABBCCDDEEFF0123456789ABCDEF0F1E2D3C4B5A6978"
    "8796A5B4C3D2E1F0FEDCBA98765432100011223344556677F0E1D2C3B4A59687";
inline constexpr char kAuthKey[] = "TEST-1234-5678-9012-3456";

#ifdef KELVORA_TESTPKI_DEFAULT
// Whether the test PKI in `folder` can be used as it is: made by the current
// generator, and less than a day ago (its CRLs' next updates are a week from
// when it was made).
inline bool current(const std::string& folder) {
  struct stat made, generator;
  if (stat((folder + "/manifest.txt").c_str(), &made) != 0) return false;
  if (stat(KELVORA_TESTPKI_GENERATOR, &generator) == 0 && generator.st_mtime > made.st_mtime)
    return false;
  return std::time(nullptr) - made.st_mtime < 24 * 3600;
}

// Runs the generator into `folder` (earlier contents replaced); false if it failed.
inline bool generate(const std::string& folder) {
  std::fprintf(stderr, "making the test PKI in %s\n", folder.c_str());
  std::string python = KELVORA_TESTPKI_PYTHON, script = KELVORA_TESTPKI_GENERATOR, out = "--out",
              target = folder;
  char* argv[] = {python.data(), script.data(), out.data(), target.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, python.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

// A test program run by hand (no $KELVORA_TESTPKI) uses the build's own folder,
// made afresh when it is missing or not current.
inline const std::string& dir() {
  static const std::string d = [] {
    const char* e = std::getenv("KELVORA_TESTPKI");
    if (e && *e) return std::string(e);
#ifdef KELVORA_TESTPKI_DEFAULT
    const std::string own = KELVORA_TESTPKI_DEFAULT;
    if (!current(own) && !generate(own))
      std::fprintf(stderr, "the test PKI could not be made in %s\n", own.c_str());
    return own;
#else
    return std::string();
#endif
  }();
  return d;
}

// manifest.txt: "dotted.key=value" per line.
inline const std::map<std::string, std::string>& manifest() {
  static const std::map<std::string, std::string> m = [] {
    std::map<std::string, std::string> out;
    std::ifstream in(dir() + "/manifest.txt");
    std::string line;
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }();
  return m;
}

inline std::string fact(const std::string& key) {
  auto it = manifest().find(key);
  return it == manifest().end() ? std::string() : it->second;
}

inline std::string path(const std::string& rel) { return dir() + "/" + rel; }

inline std::string password() { return fact("password"); }

inline pki::UniquePtr<X509> loadCert(const std::string& name) {
  pki::UniquePtr<BIO> bio(BIO_new_file(path(fact("certs." + name + ".pem")).c_str(), "r"));
  if (!bio) return nullptr;
  return pki::UniquePtr<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Without a test PKI a test fails rather than passing idly.
#define REQUIRE_TESTPKI() \
  ASSERT_FALSE(testpki::manifest().empty()) << "no test PKI in " << testpki::dir()

}  // namespace testpki
