// The end of a process: OpenSSL stays usable while the library's process-wide
// objects end (the CRL thread, the chain store and its certificates, the
// verifier and signer), whichever of them first initialised OpenSSL.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "cUpdateCrlThread.h"
#include "coretest.h"
#include "pkiInitOrder.h"

namespace {

bool inExitScenario() {
  const char* wanted = std::getenv("PKICORE_CHILD");
  return wanted && std::string(wanted) == "exit_order";
}

// Ends among the library's objects: after the CRL thread stopped, before the
// chain store ends.
struct AtLibraryEnd {
  ~AtLibraryEnd() {
    if (!inExitScenario()) return;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const bool usable = OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) == 1 &&
                        EVP_Digest("x", 1, md, &n, EVP_sha256(), nullptr) == 1;
    std::printf("openssl at the library's end: %s\n", usable ? "usable" : "cleaned up");
    std::fflush(stdout);
  }
};
AtLibraryEnd atLibraryEnd PKI_INIT_ORDER(PKI_INIT_CRLTHREAD - 1);

void scenarioExitOrder() {
  // As the verifier's initialisation does.
  startUpdateCrlThread(20);
  std::printf("thread started\n");
  std::fflush(stdout);
}
coretest::ChildScenario exitOrderScenario("exit_order", scenarioExitOrder);

TEST(ProcessEnd, OpensslOutlivesTheLibrarysObjects) {
  const coretest::ChildResult r = coretest::runChild("exit_order");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("thread started\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("openssl at the library's end: usable\n"), std::string::npos) << r.out;
}

}  // namespace
