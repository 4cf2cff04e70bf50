// The certificate module's settings and the properties templates made from them.
//
// Settings read once, when the module loads (never logged, printed or put in
// an exception text):
//   KELVORA_PSWD_LICENSE   PSWD.license: 128 hexadecimal digits
//   KELVORA_PSWD_AUTHKEY   PSWD.authKey: four letters and four digits, then three
//                          groups of four digits, each after a "-" (e.g.
//                          ABCD1234-5678-9012-3456)
//   KELVORA_P7B0_SKI .. KELVORA_P7B3_SKI
//                          key identifiers of the CA bundles shipped in P7B/
//                          (40 or 64 hexadecimal digits)
// Both sides of the password protection read the same file, so an unset
// license or key is replaced by a random value made once per process; an unset
// key identifier stays empty (that bundle is not used).

#include "ca_internal.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qelm {
namespace {

// What this file makes for the life of the process: the two templates of
// `g_state` (ca_internal.h), made again at each load.

// ---------------------------------------------------------------------------
// The settings.

// A text that holds a secret, wiped when it goes.
struct Secret {
  std::string text;
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { OPENSSL_cleanse(&text[0], text.size()); }
};

bool all_hex(const std::string& s) {
  for (unsigned char c : s)
    if (!isxdigit(c)) return false;
  return true;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

bool random_bytes(unsigned char* out, int n) {
  if (RAND_bytes(out, n) == 1) return true;
  PyErr_SetString(PyExc_RuntimeError, "no random bytes for the password protection");
  return false;
}

// A setting from the environment; unset and empty are the same.
std::string setting(const char* name) {
  const char* v = getenv(name);
  return v ? std::string(v) : std::string();
}

bool license_value(std::string* out) {
  std::string v = setting("KELVORA_PSWD_LICENSE");
  if (!v.empty()) {
    if (v.size() != 128 || !all_hex(v)) {
      PyErr_SetString(PyExc_ValueError, "KELVORA_PSWD_LICENSE must be 128 hexadecimal digits");
      return false;
    }
    *out = upper(v);
    return true;
  }
  unsigned char b[64];
  if (!random_bytes(b, sizeof b)) return false;
  static const char digits[] = "0123456789ABCDEF";
  out->clear();
  for (unsigned char c : b) {
    out->push_back(digits[c >> 4]);
    out->push_back(digits[c & 15]);
  }
  OPENSSL_cleanse(b, sizeof b);
  return true;
}

bool auth_key_form(const std::string& v) {
  if (v.size() != 23) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (i < 4) {
      if (!isalpha(c)) return false;
    } else if ((i - 4) % 5 == 4) {
      if (c != '-') return false;
    } else if (!isdigit(c)) {
      return false;
    }
  }
  return true;
}

bool auth_key_value(std::string* out) {
  std::string v = setting("KELVORA_PSWD_AUTHKEY");
  if (!v.empty()) {
    if (!auth_key_form(v)) {
      PyErr_SetString(PyExc_ValueError,
                      "KELVORA_PSWD_AUTHKEY must be four letters and four digits, then three "
                      "groups of four digits, each after a '-' (as ABCD1234-5678-9012-3456)");
      return false;
    }
    *out = v;
    return true;
  }
  *out = "QELM";
  for (int group = 0; group < 4; ++group) {
    if (group) out->push_back('-');
    for (int i = 0; i < 4; ++i) {
      unsigned char c;
      do {  // unbiased: 250 is a multiple of 10
        if (!random_bytes(&c, 1)) return false;
      } while (c >= 250);
      out->push_back(static_cast<char>('0' + c % 10));
    }
  }
  return true;
}

bool ski_value(int index, std::string* out) {
  char name[32];
  snprintf(name, sizeof name, "KELVORA_P7B%d_SKI", index);
  std::string v = setting(name);
  if (!v.empty() && ((v.size() != 40 && v.size() != 64) || !all_hex(v))) {
    PyErr_Format(PyExc_ValueError, "%s must be 40 or 64 hexadecimal digits", name);
    return false;
  }
  *out = upper(v);
  return true;
}

// Reads the settings and makes both templates of `g_state`, replacing those of an
// earlier load whole. May throw std::bad_alloc.
bool make_templates() {
  // The random values leave the loading thread no OpenSSL state (see library_call).
  const pki::ThreadStateRelease release;
  Secret license_secret, auth_key_secret;
  std::string& license = license_secret.text;
  std::string& auth_key = auth_key_secret.text;
  std::string ski[4];
  if (!license_value(&license) || !auth_key_value(&auth_key)) return false;
  for (int i = 0; i < 4; ++i)
    if (!ski_value(i, &ski[i])) return false;
  auto make = [&](const char* level) {
    return std::string("LOG.path = logs\n") + "LOG.file = ca.log\n" + "LOG.level = " + level +
           "\n" + "PSWD.license = " + license + "\n" + "PSWD.authKey = " + auth_key + "\n" +
           "PFX.path = {ca_path_folder}\n" + "PFX.file = {ca_name}\n" + "PFX.checkValid = true\n" +
           "PKCS7.digest = SHA256\n" + "PKCS7.addCert = 1\n" + "PKCS7.addPlainText = true\n" +
           "PKCS7.addTimestamp = false\n" + "P7B.path = {p7b_path}\n" +
           "P7B0.name = Oskel Secure CA_2012.p7b\n" + "P7B0.SKI = " + ski[0] + "\n" +
           "P7B1.name = Oskel Secure CA_2014.p7b\n" + "P7B1.SKI = " + ski[1] + "\n" +
           "P7B2.name = QELM Financial User CA_2014.p7b\n" + "P7B2.SKI = " + ski[2] + "\n" +
           "P7B3.name = QELM Financial User CA_2017.p7b\n" + "P7B3.SKI = " + ski[3] + "\n";
  };
  std::string props = make("WARN");
  std::string init_props = make("DEBUG") + "    ";
  g_state.props_template = std::move(props);
  g_state.init_props_template = std::move(init_props);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The templates.

bool build_templates() {
  bool built = false;
  // Memory running out while the texts are put together becomes MemoryError.
  return pyext::without_exceptions([&] { built = make_templates(); }) && built;
}

}  // namespace qelm
