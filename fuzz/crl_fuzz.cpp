// CRL files: the input is a chain's CRL file. It is loaded as a chain loads
// it, every certificate of the test PKI that a CRL of the issuing CA can list
// is checked against it, then the file is replaced by its first half and by
// the input again and re-read as the CRL thread does (a damaged file keeps
// the CRL in force, a changed one replaces it), with the checks after each.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cCrlFileEntry.h"
#include "cCrlList.h"
#include "cX509.h"
#include "fuzzcommon.h"

namespace {

std::string folder;
std::vector<std::unique_ptr<cX509>> certs;

bool knownCode(int code) { return code == 0 || code == 5030 || (code >= 5020 && code <= 5026); }

void checkAll(cCrlList& list) {
  for (const auto& c : certs) {
    if (!knownCode(list.verifyCrl(c.get()))) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  folder = fuzz::makeDir("CRL");
  const char* names[] = {"ee_valid",
                         "ee_highbit",
                         "ee_expired",
                         "ee_root_issued",
                         "inter",
                         "ee_revoked_unspecified",
                         "ee_revoked_key_compromise",
                         "ee_revoked_ca_compromise",
                         "ee_revoked_affiliation_changed",
                         "ee_revoked_superseded",
                         "ee_revoked_cessation_of_operation",
                         "ee_revoked_certificate_hold",
                         "ee_revoked_remove_from_crl",
                         "ee_revoked_privilege_withdrawn",
                         "ee_revoked_aa_compromise",
                         "ee_revoked_noreason"};
  for (const char* name : names)
    certs.push_back(std::make_unique<cX509>(fuzz::pki_files::cert(name).get()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = folder + "/inter.crl";
  fuzz::writeFile(file, data, size);
  cCrlList list("SKI", folder);
  if (!list.addCrlFile("crlFile0", "inter.crl")) __builtin_trap();
  cCrlFileEntry* entry = list.getFile("crlFile0");
  if (!entry) __builtin_trap();
  const bool hadCrl = entry->hasCrl();
  checkAll(list);

  fuzz::writeFile(file, data, size / 2);
  list.updateCrlByTimer();
  if (hadCrl && !entry->hasCrl()) __builtin_trap();  // the CRL in force stays
  checkAll(list);

  fuzz::writeFile(file, data, size);
  list.updateCrlByTimer();
  if (hadCrl && !entry->hasCrl()) __builtin_trap();
  checkAll(list);
  return 0;
}
