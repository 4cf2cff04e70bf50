// Access to the generated test PKI (folder in $KELVORA_TESTPKI) for the
// GoogleTest suites: manifest facts, file paths and loaded certificates.
#pragma once

#include <cstdlib>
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

inline const std::string& dir() {
  static const std::string d = [] {
    const char* e = std::getenv("KELVORA_TESTPKI");
    return std::string(e ? e : "");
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

// The ctest fixture makes the test PKI; without it a test fails rather than passing idly.
#define REQUIRE_TESTPKI() \
  ASSERT_FALSE(testpki::manifest().empty()) << "KELVORA_TESTPKI does not name a test PKI folder"

}  // namespace testpki
