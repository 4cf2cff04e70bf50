// CA chain bundles (the .p7b files of the chain folder): the input is a
// bundle file, loaded under the key identifiers of the test PKI's issuing CA
// and root with their CRLs, as the verifier's chain store loads its folder;
// certificates of the test PKI are then checked against the chains and their
// CA paths built.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cCertChainEntry.h"
#include "cCertChainList.h"
#include "cProperty.h"
#include "cTimerEntry.h"
#include "cX509.h"
#include "fuzzcommon.h"

namespace {

std::string bundleFile;
cProperty* props;
std::vector<std::unique_ptr<cX509>> certs;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  namespace files = fuzz::pki_files;
  const std::string p7b = fuzz::makeDir("P7B");
  const std::string crl = fuzz::makeDir("CRL");
  files::copy("crl.inter_reasons.path", crl + "/inter.crl");
  files::copy("crl.root_revokes_inter.path", crl + "/root.crl");
  bundleFile = p7b + "/bundle.p7b";
  props = new cProperty();
  props->parse(("P7B.path = " + p7b + "\nCRL.path = " + crl +
                "\nP7B0.name = bundle.p7b\nP7B0.SKI = " + files::fact("certs.inter.ski") +
                "\nP7B0.crlFile0 = inter.crl\nP7B1.name = BUNDLE.P7B\nP7B1.SKI = " +
                files::fact("certs.root.ski") +
                "\nP7B1.crlFile0 = root.crl\nP7B1.crlFile1 = inter.crl\n")
                   .c_str());
  for (const char* name : {"ee_valid", "ee_revoked_key_compromise", "ee_root_issued", "ee_expired",
                           "inter", "inter_renewed", "root", "loop_ca"})
    certs.push_back(std::make_unique<cX509>(files::cert(name).get()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::writeFile(bundleFile, data, size);
  cTimerMap timers;
  cCertChainList chains(&timers);
  chains.loadCertChainFiles(props);
  if (chains.size() > 2) __builtin_trap();
  for (const auto& c : certs) {
    chains.verifyCert(c.get(), true);
    chains.verifyCert(c.get(), false);
    pki::X509StackPtr path = chains.prepareCertChain(c->get());
    // Each step of a path moves to another CA of the chain: no path is longer than that.
    const cCertChainEntry* chain = chains.getChain(c->getAKI());
    if (path && (!chain || static_cast<size_t>(sk_X509_num(path.get())) > chain->caCount()))
      __builtin_trap();
  }
  return 0;
}
