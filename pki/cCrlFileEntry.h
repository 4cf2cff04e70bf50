// One configured CRL file of a chain: its bytes, the CRL in force and its
// revoked serial numbers.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "cFile.h"
#include "pkiOssl.h"

class cX509;

class cCrlFileEntry {
 public:
  cCrlFileEntry(const std::string& title, const std::string& crlDir, const std::string& fileName);
  virtual ~cCrlFileEntry();
  cCrlFileEntry(const cCrlFileEntry&) = delete;
  cCrlFileEntry& operator=(const cCrlFileEntry&) = delete;

  // Each throws std::bad_alloc when memory runs out; the CRL in force then
  // stays as it was, and no check passes for want of memory.
  bool loadCrl();
  bool parseCrl();
  int verifyCrl(cX509* cert);
  void updateCrlByTimer();

  // Path of the file: `fileName` when absolute, else `crlDir`/`fileName`.
  std::string filePath() const;
  const std::string& getTitle() const { return title; }
  bool isExpired() const { return expired; }
  bool hasCrl() const { return crlInForce != nullptr; }
  // Number of distinct serial numbers of the CRL in force.
  size_t revokedCount() const { return revoked ? revoked->size() : 0; }

  static std::string asn1TimeParse(const ASN1_TIME* time);
  static std::string asn1IntegerToHex(const ASN1_INTEGER* value);

 private:
  std::string title;
  std::string crlDir;
  std::string fileName;
  cFile crlBytes;
  bool expired = false;
  pki::UniquePtr<X509_CRL> crlInForce;
  // Entries belong to crlInForce.
  std::unique_ptr<std::map<std::string, X509_REVOKED*>> revoked;
  // Next update of the CRL in force as a time text, "" when it has none.
  std::string nextUpdate;
};
