/*
 * Reads fields of one X.509 certificate and returns them as text, numbers or lists. An object
 * without a certificate gives empty text, an empty list, 0 or false. Names, serial, key
 * identifiers and fingerprint come straight from OpenSSL; validity times are split into digits,
 * turned into seconds since 1970 and formatted by cClock. Some failures to allocate memory are
 * thrown as std::bad_alloc, so that they are not mistaken for a missing field.
 */
#include "cX509.h"

#include <cstdint>
#include <cstdio>
#include <new>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "cChars.h"
#include "cClock.h"

namespace {

// Copies the raw bytes by length, without converting the string type's encoding; embedded NULs
// stay in.
std::string asn1Bytes(const ASN1_STRING* s) {
  if (!s) return std::string();
  const unsigned char* p = ASN1_STRING_get0_data(s);
  int n = ASN1_STRING_length(s);
  if (!p || n <= 0) return std::string();
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::string firstCN(const X509_NAME* name) {
  if (!name) return std::string();
  // -1 starts the search before the first entry; of several common names only the first is used.
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return std::string();
  const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
  return asn1Bytes(X509_NAME_ENTRY_get_data(e));
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day last, so January and February belong to
  // the year before. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Reads `n` decimal digits at p; false when one is not a digit.
bool digits(const unsigned char* p, int n, int& out) {
  out = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    out = out * 10 + (p[i] - '0');
  }
  return true;
}

}  // namespace

cX509::cX509(X509* cert) : x509(pki::upRef(cert)) {}

cX509::~cX509() = default;

std::string cX509::nameOneLine(const X509_NAME* name) {
  if (!name) return std::string();
  // With a buffer given, X509_NAME_oneline writes into it and allocates nothing that would need
  // freeing.
  char buf[512] = {0};
  if (!X509_NAME_oneline(name, buf, sizeof buf)) return std::string();
  return buf;
}

std::string cX509::getSubject() const {
  return x509 ? nameOneLine(X509_get_subject_name(x509.get())) : std::string();
}

std::string cX509::getIssuer() const {
  return x509 ? nameOneLine(X509_get_issuer_name(x509.get())) : std::string();
}

std::string cX509::getSubjectCN() const {
  return x509 ? firstCN(X509_get_subject_name(x509.get())) : std::string();
}

std::string cX509::getIssuerCN() const {
  return x509 ? firstCN(X509_get_issuer_name(x509.get())) : std::string();
}

// The null test is needed because without a certificate both texts are empty and would compare
// equal.
bool cX509::isRootCert() const { return x509 && getIssuer() == getSubject(); }

std::string cX509::gerSerial() const {
  return x509 ? asn1IntegerToHex(X509_get0_serialNumber(x509.get())) : std::string();
}

std::string cX509::asn1IntegerToHex(const ASN1_INTEGER* value) {
  if (!value) return std::string();
  // An integer converts unless memory runs out.
  pki::UniquePtr<BIGNUM> bn(ASN1_INTEGER_to_BN(value, nullptr));
  if (!bn) throw std::bad_alloc();
  // BN_bn2hex writes whole bytes in upper case, so the value 10 gives "0A". The text is OpenSSL's
  // allocation and is copied before its owner frees it.
  pki::OsslStringPtr hex(BN_bn2hex(bn.get()));
  if (!hex) throw std::bad_alloc();
  return hex.get();
}

unsigned long cX509::takeDecodeError() {
  const pki::QueuedErrors taken = pki::takeErrors();
  // A failure that left no error in the queue is also treated as lack of memory.
  if (taken.outOfMemory || taken.latest == 0) throw std::bad_alloc();
  return taken.latest;
}

int cX509::getKeyUsage() const {
  if (!x509) return 0;
  // Old errors are dropped so that takeDecodeError sees only those of this decoding.
  ERR_clear_error();
  int found = -1;  // -1 absent, -2 more than once, else present once (its critical flag)
  pki::UniquePtr<ASN1_BIT_STRING> usage(
      static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x509.get(), NID_key_usage, &found, nullptr)));
  if (!usage) {
    // Absent, repeated and undecodable extensions all give 0; only lack of memory throws.
    if (found >= 0) (void)takeDecodeError();  // present but not decoded
    return 0;
  }
  const unsigned char* p = ASN1_STRING_get0_data(usage.get());
  const int n = ASN1_STRING_length(usage.get());
  int bits = 0;
  // The first byte holds the first eight usages with digitalSignature as 0x80, and the second goes
  // to bits 8 to 15, so decipherOnly is 0x8000.
  if (p && n > 0) bits = p[0];
  if (p && n > 1) bits |= p[1] << 8;
  return bits;
}

// 0x04 is keyCertSign and 0x02 is cRLSign; either one is enough.
bool cX509::isCaCert() const { return (getKeyUsage() & 0x06) != 0; }

std::string cX509::timeText(int year, int month, int day, int hour, int minute, int second) {
  // Months first (so that day counts apply to the right month), then the rest in seconds.
  int64_t y = year;
  int64_t m0 = static_cast<int64_t>(month) - 1;
  // Division truncates toward zero, so negative months need the -11. Month 14 of 2023 becomes
  // February 2024, and month 0 becomes December of the year before.
  y += m0 >= 0 ? m0 / 12 : (m0 - 11) / 12;
  m0 = ((m0 % 12) + 12) % 12;
  // Counting from the first of the month lets surplus days run on: February 31, 2023 becomes March
  // 3.
  const int64_t days = daysFromCivil(y, m0 + 1, 1) + (static_cast<int64_t>(day) - 1);
  const int64_t secs =
      days * 86400 + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second;
  return cClock::timeText(static_cast<std::time_t>(secs));
}

std::string cX509::asn1TimeParse(const ASN1_TIME* time) {
  if (!time) return std::string();
  const unsigned char* p = ASN1_STRING_get0_data(time);
  const int n = ASN1_STRING_length(time);
  const int type = ASN1_STRING_type(time);
  if (!p) return std::string();
  int year, yearDigits;
  if (type == V_ASN1_UTCTIME) {
    yearDigits = 2;
    if (n < 12 || !digits(p, 2, year)) return std::string();
    year += year < 70 ? 2000 : 1900;
  } else if (type == V_ASN1_GENERALIZEDTIME) {
    yearDigits = 4;
    if (n < 14 || !digits(p, 4, year)) return std::string();
  } else {
    return std::string();
  }
  // Month, day, hour, minute and second, two digits each, right after the year. The length checks
  // above guarantee that these bytes exist. Ranges are not checked here; timeText carries any
  // excess.
  int f[5];
  for (int i = 0; i < 5; ++i)
    if (!digits(p + yearDigits + 2 * i, 2, f[i])) return std::string();
  return timeText(year, f[0], f[1], f[2], f[3], f[4]);
}

std::string cX509::getNotbefore() const {
  return x509 ? asn1TimeParse(X509_get0_notBefore(x509.get())) : std::string();
}

std::string cX509::getNotafter() const {
  return x509 ? asn1TimeParse(X509_get0_notAfter(x509.get())) : std::string();
}

std::vector<std::string> cX509::getCrlDP() const {
  std::vector<std::string> out;
  if (!x509) return out;
  pki::UniquePtr<CRL_DIST_POINTS> points(static_cast<CRL_DIST_POINTS*>(
      X509_get_ext_d2i(x509.get(), NID_crl_distribution_points, nullptr, nullptr)));
  if (!points) return out;
  for (int i = 0; i < sk_DIST_POINT_num(points.get()); ++i) {
    const DIST_POINT* dp = sk_DIST_POINT_value(points.get(), i);
    // The name is optional in a distribution point; one that has only reasons or a CRL issuer is
    // skipped.
    if (!dp || !dp->distpoint) continue;
    const DIST_POINT_NAME* name = dp->distpoint;
    // Type 0 is a list of full names, type 1 a name relative to the CRL issuer.
    if (name->type == 0) {
      const GENERAL_NAMES* names = name->name.fullname;
      for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, j);
        // These three kinds all hold an IA5 string, so d.ia5 is valid for them; other kinds, such
        // as a directory name, are left out.
        if (g->type == GEN_URI || g->type == GEN_DNS || g->type == GEN_EMAIL)
          out.push_back(asn1Bytes(g->d.ia5));
      }
    } else if (name->type == 1) {
      const STACK_OF(X509_NAME_ENTRY)* rdn = name->name.relativename;
      for (int j = 0; j < sk_X509_NAME_ENTRY_num(rdn); ++j)
        out.push_back(asn1Bytes(X509_NAME_ENTRY_get_data(sk_X509_NAME_ENTRY_value(rdn, j))));
    }
  }
  return out;
}

std::string cX509::getSKI() const {
  if (!x509) return std::string();
  // The get0 result belongs to the certificate and must not be freed.
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x509.get());
  if (!ski) return std::string();
  return cChars::hexText(ASN1_STRING_get0_data(ski), ASN1_STRING_length(ski));
}

std::string cX509::getAKI() const {
  if (!x509) return std::string();
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(x509.get());
  // Only the key identifier is read; an extension that names just issuer and serial number gives
  // "".
  if (!aki) return std::string();
  return cChars::hexText(ASN1_STRING_get0_data(aki), ASN1_STRING_length(aki));
}

std::string cX509::getFinger() const {
  if (!x509) return std::string();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The digest covers the certificate's whole DER encoding, signature included.
  if (X509_digest(x509.get(), EVP_sha1(), md, &n) != 1) return std::string();
  return cChars::hexText(md, static_cast<int>(n));
}

std::string cX509::getCertB64() const {
  if (!x509) return std::string();
  // A null pointer makes i2d_X509 allocate the buffer, which `owned` then frees on each way out.
  unsigned char* der = nullptr;
  const int n = i2d_X509(x509.get(), &der);
  if (n <= 0) return std::string();
  pki::OsslBytesPtr owned(der);
  cChars b64;
  if (!b64.base64Encode(der, n)) throw std::bad_alloc();
  return b64.c_str();
}
