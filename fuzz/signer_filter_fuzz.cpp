// The signer filter (PFX.signerFilter of the properties file): the input is
// the filter text, checked against signing certificates of the test PKI whose
// names differ in country, organisations and units (one name ends with a
// unit), and the name parsers run on it as they run on certificate names.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cPkcs12.h"
#include "fuzzcommon.h"

namespace {

std::vector<std::unique_ptr<cPkcs12>> signers;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  const std::string password = fuzz::pki_files::fact("password");
  for (const char* name : {"ee_valid_aes", "ee_orgb_nochain", "ee_multi_o"}) {
    const std::string path = fuzz::pki_files::path(std::string("p12.") + name + ".path");
    const size_t slash = path.rfind('/');
    auto pfx = std::make_unique<cPkcs12>();
    if (pfx->loadPfxFile(path.substr(0, slash).c_str(), path.substr(slash + 1).c_str(),
                         password.c_str()) != 0)
      fuzz::fail(std::string("loading ") + name);
    signers.push_back(std::move(pfx));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string filter = fuzz::text(data, size);
  for (const auto& pfx : signers) {
    const int code = pfx->checkSignerFilter(filter.c_str());
    if (code != 0 && code != 5010) __builtin_trap();
    if (filter.empty() && code != 0) __builtin_trap();
  }
  std::set<std::string> values;
  for (const char* tag : {"C=", "O=", "OU=", "CN="}) {
    const std::string one = cPkcs12::parseCertDistingName(filter, tag);
    cPkcs12::parseCertDistingNames(filter, tag, values);
    if (!one.empty() && !values.count(one)) __builtin_trap();
  }
  for (const char* tag : {"S_C=", "S_O=", "I_OU=", "I_CN="}) {
    const std::string one = cPkcs12::parseFilterName(filter, tag);
    cPkcs12::parseFilterNames(filter, tag, values);
    if (!one.empty() && !values.count(one)) __builtin_trap();
  }
  return 0;
}
