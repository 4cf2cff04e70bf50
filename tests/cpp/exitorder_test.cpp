// The end of a process: OpenSSL stays usable while the library's process-wide
// objects end (the CRL thread, the chain store and its certificates, the
// verifier and signer), whichever of them first initialised OpenSSL; threads
// that called the library may end while the process exits.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "cUpdateCrlThread.h"
#include "coretest.h"
#include "pkiGlobal_C.h"
#include "pkiInitOrder.h"
#include "testpki.h"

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

// Threads that signed through the flat functions end one after another, a few
// microseconds apart, while the main thread runs the exit handlers, OpenSSL's
// clean-up among them: as Python's daemon threads end at interpreter exit. A
// thread still holding OpenSSL state of its own (from its signature) would free
// it while the clean-up frees the register it belongs to.
constexpr int kEndingThreads = 128;
constexpr auto kEndingStep = std::chrono::microseconds(8);

void scenarioThreadsEndAtExit() {
  const std::string props = coretest::env("PKICORE_WORKDIR") + "/sign.properties";
  coretest::writeFile(props, std::string("LOG.level = OFF\nPSWD.license = ") + testpki::kLicense +
                                 "\nPSWD.authKey = " + testpki::kAuthKey +
                                 "\nPFX.path = " + testpki::dir() +
                                 "/p12\nPFX.file = ee_valid_aes.p12\nPKCS7.digest = SHA256\n");
  char enced[512] = {};
  int len = sizeof enced;
  if (MakeQELMSignPasswd(enced, &len, props.c_str(), testpki::password().c_str()) != 0 ||
      QELMSignInitial(props.c_str(), enced) != 0) {
    std::printf("no signer\n");
    return;
  }
  // Never destroyed: the threads still use it while the process ends.
  struct Sync {
    std::mutex m;
    std::condition_variable cv;
    int called = 0;
    int signedCount = 0;
    std::atomic<bool> go{false};
  };
  static Sync& sync = *new Sync;
  for (int i = 0; i < kEndingThreads; ++i) {
    std::thread([i] {
      {
        std::unique_lock<std::mutex> lock(sync.m);
        if (SignPkcs7("abc", "BIG5") == 0) ++sync.signedCount;
        ++sync.called;
        sync.cv.notify_all();
        sync.cv.wait(lock, [] { return sync.called == kEndingThreads; });
      }
      while (!sync.go.load()) std::this_thread::yield();
      const auto end = std::chrono::steady_clock::now() + i * kEndingStep;
      while (std::chrono::steady_clock::now() < end) {
      }
    }).detach();
  }
  {
    std::unique_lock<std::mutex> lock(sync.m);
    sync.cv.wait(lock, [] { return sync.called == kEndingThreads; });
  }
  std::printf("signed by %d threads\n", sync.signedCount);
  std::fflush(stdout);
  sync.go.store(true);
}  // exit() follows, with the threads still running
coretest::ChildScenario threadsEndAtExitScenario("threads_end_at_exit", scenarioThreadsEndAtExit);

TEST(ProcessEnd, ThreadsThatSignedEndWhileTheProcessExits) {
  REQUIRE_TESTPKI();
  coretest::TempDir tmp;
  // The thread ends span a millisecond around OpenSSL's clean-up; while the
  // calls left their thread's state behind, nearly every round crashed.
  for (int round = 0; round < 10; ++round) {
    const coretest::ChildResult r =
        coretest::runChild("threads_end_at_exit", {{"PKICORE_WORKDIR", tmp.path()}});
    ASSERT_EQ(r.exitCode, 0) << "round " << round << ": " << r.out;
    ASSERT_NE(r.out.find("signed by 128 threads\n"), std::string::npos) << "round " << round;
  }
}

}  // namespace
