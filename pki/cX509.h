// One X.509 certificate and the texts the library renders from it: names,
// common names, serial, validity times, key usage, key identifiers, CRL
// distribution points, fingerprint and Base64 form.
#pragma once

#include <string>
#include <vector>

#include <openssl/x509.h>

#include "pkiOssl.h"

class cX509 {
 public:
  // Wraps its own reference to `cert` (null gives an empty wrapper whose
  // texts are all empty).
  explicit cX509(X509* cert);
  virtual ~cX509();
  cX509(const cX509&) = delete;
  cX509& operator=(const cX509&) = delete;

  X509* get() const { return x509.get(); }

  // One-line names ("/C=TW/O=.../CN=..."), "" when the name cannot be rendered.
  std::string getSubject() const;
  std::string getIssuer() const;
  // Value bytes of the first CN entry, "" when there is none.
  std::string getSubjectCN() const;
  std::string getIssuerCN() const;
  // The one-line issuer equals the one-line subject.
  bool isRootCert() const;
  // Serial in upper-case hex, two digits a byte ("0" for zero, "-" in front
  // of a negative serial); "" for the empty wrapper only. std::bad_alloc when
  // memory runs out: an empty serial would match no revoked entry. Spelt so on
  // purpose, not "getSerial": callers link against this name; keep it.
  std::string gerSerial() const;
  // Any ASN.1 integer in that form ("" for null); std::bad_alloc as above.
  static std::string asn1IntegerToHex(const ASN1_INTEGER* value);
  // Key usage bits: first byte in bits 0-7, second in bits 8-15 (digital
  // signature 0x80, ..., CRL signing 0x02, decipher only 0x8000); 0 when absent
  // or malformed. std::bad_alloc when memory runs out decoding it, so that a CA
  // certificate is never taken for an end-entity one.
  int getKeyUsage() const;
  // keyCertSign or cRLSign set.
  bool isCaCert() const;
  // Time text of an ASN.1 UTCTime or GeneralizedTime: UTC plus 8 hours as
  // "%04d%02d%02d%02d%02d%02d"; "" when it cannot be read.
  static std::string asn1TimeParse(const ASN1_TIME* time);
  std::string getNotbefore() const;
  std::string getNotafter() const;
  // The CRL distribution points, in order (URI/DNS/e-mail names of full
  // names, entry values of names relative to the issuer).
  std::vector<std::string> getCrlDP() const;
  // Key identifiers in upper-case hex, "" when absent.
  std::string getSKI() const;
  std::string getAKI() const;
  // SHA-1 of the DER encoding, 40 upper-case hex digits.
  std::string getFinger() const;
  // Base64 of the DER encoding (standard alphabet, "=" padding, no line breaks).
  std::string getCertB64() const;

  // For an OpenSSL decoding that gave null, run with the thread's OpenSSL
  // error queue cleared ahead of it: takes the errors it left and throws
  // std::bad_alloc when memory ran out (an allocation failure among them, or
  // no error recorded at all); else gives the latest of them.
  static unsigned long takeDecodeError();

  // One-line form of any X.509 name, as getSubject renders it.
  static std::string nameOneLine(const X509_NAME* name);
  // Time text (cClock::timeText) of calendar fields read as UTC; the fields
  // may run over (hour 27, day 32, ...) and are normalised as a calendar date
  // and time.
  static std::string timeText(int year, int month, int day, int hour, int minute, int second);

 private:
  pki::UniquePtr<X509> x509;
};
