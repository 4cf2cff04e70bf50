// The exported functions under allocation failures, of operator new and of
// OpenSSL's allocations in turn: whatever allocation of a call fails, nothing
// is thrown across the C interface, and the call either gives an error code
// (a text function: null) or its whole result: a signature with every
// certificate it is meant to carry, a verification with the whole content, a
// load after which signing and verifying work in full, the same text as
// without the failure. Most failures give the memory-failure code 5002.
// Below them, the same for pieces of the library on objects of the tests' own:
// the chain store's load, the renewal of the signing key after a failed
// signature, and what a failed verification leaves.
//
// This program replaces operator new and delete (failing_new.h) and OpenSSL's
// allocation functions (failing_openssl.h).
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include <gtest/gtest.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>

#include "QELMSign.h"
#include "QELMVerify.h"
#include "allocfail/failing_new.h"
#include "allocfail/failing_openssl.h"
#include "arming.h"
#include "cBytes.h"
#include "cCertChainList.h"
#include "cErr.h"
#include "cPkcs12.h"
#include "cProperty.h"
#include "cTimerEntry.h"
#include "coretest.h"
#include "pkiGlobal_C.h"
#include "pkiOssl.h"
#include "testpki.h"
#include "verifytest.h"

namespace {

using allocfail::allocations;
using allocfail::arm;
using allocfail::disarm;
using allocfail::Failing;
using allocfail::kindName;

// A call with up to this many allocations is run once for each of them;
// one with more, this many times at allocations spread evenly over all.
constexpr long kEveryUpTo = 400;

struct Sweep {
  long points = 0;        // allocations of the call without failures
  long runs = 0;          // calls made with one allocation failing
  long failedCalls = 0;   // calls in which an allocation failed
  long escaped = 0;       // ... and an exception left the function
  long guarded = 0;       // ... and the function gave the memory-failure result
  long partial = 0;       // calls that gave success with less than the whole result
  std::string partialAt;  // the failed allocations of the first few of them
};

bool succeeded(int code) { return code == 0; }
bool succeeded(const char* text) { return text != nullptr; }

// Counts the allocations of `call`, then calls it with its n-th allocation
// failing for each n (or evenly spread ones, see kEveryUpTo). `prepare` runs
// before each call, `whole` after each call that succeeded, both with no
// allocation failing.
template <class R>
Sweep sweep(Failing f, const std::function<void()>& prepare, const std::function<R()>& call,
            R memoryFailure, const std::function<bool(R)>& whole) {
  Sweep out;
  prepare();
  arm(f, -1);
  (void)call();
  out.points = allocations(f);
  const long runs = std::min(out.points, kEveryUpTo);
  for (long i = 0; i < runs; ++i) {
    const long n = out.points <= kEveryUpTo ? i : i * out.points / kEveryUpTo;
    prepare();
    arm(f, n);
    R result{};
    bool escaped = false;
    try {
      result = call();
    } catch (...) {
      escaped = true;
    }
    const long failed = disarm(f);
    ++out.runs;
    if (!escaped && succeeded(result) && !whole(result) && ++out.partial <= 5)
      out.partialAt += " #" + std::to_string(n);
    ERR_clear_error();
    if (failed == 0) continue;
    ++out.failedCalls;
    if (escaped)
      ++out.escaped;
    else if (result == memoryFailure)
      ++out.guarded;
  }
  return out;
}

// The signature `b64` (Base64; without it, the one GetSignedPkcs7 holds)
// verifies, encloses `content` and carries `certs` certificates.
bool signatureWhole(const char* b64, int certs, const std::string& content) {
  cBytes der;
  if (!b64 || !der.base64Decode(b64)) return false;
  const unsigned char* p = der.data;
  pki::UniquePtr<PKCS7> p7(d2i_PKCS7(nullptr, &p, der.len));
  if (!p7 || !PKCS7_type_is_signed(p7.get()) || !p7->d.sign) return false;
  if (sk_X509_num(p7->d.sign->cert) != certs) return false;
  pki::UniquePtr<BIO> out(BIO_new(BIO_s_mem()));
  if (!out || PKCS7_verify(p7.get(), nullptr, nullptr, nullptr, out.get(), PKCS7_NOVERIFY) != 1)
    return false;
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(out.get(), &mem);
  return mem && std::string(mem->data, mem->length) == content;
}
bool signatureWhole(int certs, const std::string& content) {
  return signatureWhole(GetSignedPkcs7(), certs, content);
}

// The last verification's content and signer are those of a verification
// without failures.
bool verificationWhole(const std::string& content, const std::string& subject) {
  const char* got = GetVerifyContent();
  const char* who = GetVerifyCertSubject();
  return got && got == content && who && who == subject;
}

struct IntCase {
  const char* name;
  std::function<void()> prepare;
  std::function<int()> call;
  std::function<bool(int)> whole;  // after a call that gave 0
  int rounds = 1;                  // sweeps under OpenSSL's failures
};
// A failed signature can leave the key's state wrong for the signatures after
// it, until OpenSSL renews that state (every 32 signatures of a key): the
// signing sweeps run several rounds, so that their failures meet the key at
// other points of that cycle.
constexpr int kSigningRounds = 8;
struct TextCase {
  const char* name;
  std::function<void()> prepare;
  std::function<const char*()> call;
};

const Failing kKinds[] = {Failing::New, Failing::Openssl};

// Sweeps each case under each kind of failure and checks the outcomes.
struct Sweeper {
  verifytest::ScenarioChecks& check;
  long runs = 0;

  // Under OpenSSL's failures some calls allocate nothing and others give
  // codes of their own (a verification error, for one), so the memory-failure
  // result is asked for under operator new's only.
  void report(const char* name, Failing f, const Sweep& s, bool needsAllocation) {
    std::fprintf(stderr,
                 "%s, %s: %ld allocations, %ld runs, %ld with a failed allocation, %ld escaped, "
                 "%ld gave the memory-failure result, %ld partial%s\n",
                 name, kindName(f), s.points, s.runs, s.failedCalls, s.escaped, s.guarded,
                 s.partial, s.partialAt.c_str());
    runs += s.runs;
    const std::string what = std::string(name) + " (" + kindName(f) + "): ";
    if (needsAllocation) {
      check.expect(s.failedCalls > 0, (what + "an allocation failed").c_str());
      check.expect(s.guarded > 0, (what + "the memory-failure result").c_str());
    }
    check.expect(s.escaped == 0, (what + "no exception left the function").c_str());
    check.expect(s.partial == 0, (what + "no success with less than the whole result").c_str());
  }

  void run(const IntCase& c) {
    for (Failing f : kKinds) {
      Sweep s = sweep<int>(f, c.prepare, c.call, ERR_MEMORY_ALLOC, c.whole);
      for (int round = 1; f == Failing::Openssl && round < c.rounds; ++round) {
        const Sweep more = sweep<int>(f, c.prepare, c.call, ERR_MEMORY_ALLOC, c.whole);
        s.runs += more.runs;
        s.failedCalls += more.failedCalls;
        s.escaped += more.escaped;
        s.guarded += more.guarded;
        s.partial += more.partial;
        s.partialAt += more.partialAt;
      }
      report(c.name, f, s, f == Failing::New);
      c.prepare();
      check.expect(c.call() == 0 && c.whole(0),
                   (std::string(c.name) + ": works again afterwards").c_str());
    }
  }

  void run(const TextCase& c) {
    c.prepare();
    const char* first = c.call();
    const std::string want = first ? first : "";
    check.expect(first != nullptr, (std::string(c.name) + ": gives a text").c_str());
    auto same = [&](const char* text) { return want == text; };
    for (Failing f : kKinds) {
      const Sweep s = sweep<const char*>(f, c.prepare, c.call, nullptr, same);
      report(c.name, f, s, f == Failing::New);
    }
  }
};

void exportedFunctionsScenario() {
  verifytest::ScenarioChecks check("exported-alloc-failures");
  check.expect(allocfail::osslHooked, "OpenSSL took the failing allocation functions");
  const auto began = std::chrono::steady_clock::now();
  const std::string signProps = coretest::env("SIGN_PROPS");
  const std::string verifyProps = coretest::env("VERIFY_PROPS");
  const std::string doc = coretest::env("SIGN_DOC");
  const std::string verifyFile = coretest::env("VERIFY_FILE");
  const std::string password = testpki::password();

  char enc[512] = {0};
  int encLen = sizeof enc;
  check.expect(MakeQELMSignPasswd(enc, &encLen, signProps.c_str(), password.c_str()) == 0,
               "MakeQELMSignPasswd");
  check.expect(QELMSignInitial(signProps.c_str(), enc) == 0, "QELMSignInitial");
  check.expect(SignPkcs7("abc", "BIG5") == 0, "SignPkcs7");
  const std::string signature = GetSignedPkcs7() ? GetSignedPkcs7() : "";
  cBytes der;
  check.expect(der.base64Decode(signature.c_str()), "the signature's DER bytes");
  check.expect(QELMVerifyInitial(verifyProps.c_str()) == 0, "QELMVerifyInitial");
  check.expect(VerifyPkcs7(signature.c_str()) == 0, "VerifyPkcs7");
  const std::string signer = GetVerifyCertSubject() ? GetVerifyCertSubject() : "";
  check.expect(!signer.empty(), "GetVerifyCertSubject");

  const unsigned char bytes[] = {'a', 'b', 'c'};
  char madePassword[512];
  int madeLen = 0;
  auto nothing = [] {};
  auto signed_ = [] { SignPkcs7("abc", "BIG5"); };
  auto verified = [&] { VerifyPkcs7(signature.c_str()); };
  // addCert = 1: the signer's certificate alone.
  auto signedAbc = [](int) { return signatureWhole(1, "abc"); };
  auto verifiedAbc = [&](int) { return verificationWhole("abc", signer); };
  unsigned char content[64];
  int contentLen = 0;
  const IntCase intCases[] = {
      {"MakeQELMSignPasswd", nothing,
       [&] {
         madeLen = sizeof madePassword;
         return MakeQELMSignPasswd(madePassword, &madeLen, signProps.c_str(), password.c_str());
       },
       [&](int) {
         return madeLen == encLen && std::strlen(madePassword) == static_cast<size_t>(madeLen) &&
                QELMSignInitial(signProps.c_str(), madePassword) == 0;
       }},
      {"QELMSignInitial", nothing, [&] { return QELMSignInitial(signProps.c_str(), enc); },
       [](int) { return SignPkcs7("abc", "BIG5") == 0 && signatureWhole(1, "abc"); }},
      {"SignPkcs7", nothing, [] { return SignPkcs7("abc", "BIG5"); }, signedAbc, kSigningRounds},
      {"SignPkcs7Bin", nothing, [&] { return SignPkcs7Bin(bytes, 3); }, signedAbc, kSigningRounds},
      {"SignPkcs7File", nothing, [&] { return SignPkcs7File(doc.c_str()); },
       [](int) { return signatureWhole(1, "document"); }, kSigningRounds},
      {"QELMVerifyInitial", nothing, [&] { return QELMVerifyInitial(verifyProps.c_str()); },
       [&](int) { return VerifyPkcs7(signature.c_str()) == 0 && verifiedAbc(0); }},
      {"VerifyPkcs7", nothing, [&] { return VerifyPkcs7(signature.c_str()); }, verifiedAbc},
      {"VerifyPkcs7Bin", nothing, [&] { return VerifyPkcs7Bin(der.data, der.len); }, verifiedAbc},
      {"GetVerifyContentData", verified,
       [&] {
         contentLen = sizeof content;
         return GetVerifyContentData(content, &contentLen);
       },
       [&](int) { return contentLen == 3 && std::memcmp(content, "abc", 3) == 0; }},
  };
  // GetPkiVersion, GetSignedPkcs7 and GetErrorCode allocate nothing.
  const TextCase textCases[] = {
      {"GetSignerCertB64", signed_, GetSignerCertB64},
      {"GetSignerCertSubjectCN", signed_, GetSignerCertSubjectCN},
      {"GetSignerCertSubject", signed_, GetSignerCertSubject},
      {"GetSignerCertIssuer", signed_, GetSignerCertIssuer},
      {"GetSignerCertNotBefore", signed_, GetSignerCertNotBefore},
      {"GetSignerCertNotAfter", signed_, GetSignerCertNotAfter},
      {"GetSignerCertSerial", signed_, GetSignerCertSerial},
      {"GetSignerCertFinger", signed_, GetSignerCertFinger},
      {"GetErrorMsg", verified, GetErrorMsg},
      {"GetVerifyContent", verified, GetVerifyContent},
      {"GetVerifyCertB64", verified, GetVerifyCertB64},
      {"GetVerifyCertSubjectCN", verified, GetVerifyCertSubjectCN},
      {"GetVerifyCertSubject", verified, GetVerifyCertSubject},
      {"GetVerifyCertIssuer", verified, GetVerifyCertIssuer},
      {"GetVerifyCertNotBefore", verified, GetVerifyCertNotBefore},
      {"GetVerifyCertNotAfter", verified, GetVerifyCertNotAfter},
      {"GetVerifyCertSerial", verified, GetVerifyCertSerial},
      {"GetVerifyCertFinger", verified, GetVerifyCertFinger},
  };

  Sweeper sweeper{check};
  for (const IntCase& c : intCases) sweeper.run(c);
  for (const TextCase& c : textCases) sweeper.run(c);
  // VerifyPkcs7File last: its failures leave no content for the getters above.
  sweeper.run(IntCase{"VerifyPkcs7File", nothing,
                      [&] { return VerifyPkcs7File(verifyFile.c_str()); },
                      [&](int) { return verificationWhole("hello", signer); }});
  std::fprintf(stderr, "exported functions: %ld runs in %.1f s\n", sweeper.runs,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
}
coretest::ChildScenario exportedFunctions("exported-alloc-failures", exportedFunctionsScenario);

// Signing with the chain (PKCS7.addCert = 2), from the store or from the
// PKCS#12 file's own CA certificates: a signature that succeeds carries the
// signer's certificate, the intermediate and the root, whatever allocation
// failed.
void chainScenario() {
  verifytest::ScenarioChecks check("chain-alloc-failures");
  check.expect(allocfail::osslHooked, "OpenSSL took the failing allocation functions");
  const auto began = std::chrono::steady_clock::now();
  const std::string signProps = coretest::env("SIGN_PROPS");
  const std::string doc = coretest::env("SIGN_DOC");
  char enc[512] = {0};
  int encLen = sizeof enc;
  check.expect(
      MakeQELMSignPasswd(enc, &encLen, signProps.c_str(), testpki::password().c_str()) == 0,
      "MakeQELMSignPasswd");
  check.expect(QELMSignInitial(signProps.c_str(), enc) == 0, "QELMSignInitial");
  check.expect(SignPkcs7("abc", "BIG5") == 0 && signatureWhole(3, "abc"),
               "SignPkcs7 adds the chain");

  const unsigned char bytes[] = {'a', 'b', 'c'};
  auto nothing = [] {};
  auto signedAbc = [](int) { return signatureWhole(3, "abc"); };
  const IntCase cases[] = {
      {"chain: QELMSignInitial", nothing, [&] { return QELMSignInitial(signProps.c_str(), enc); },
       [](int) { return SignPkcs7("abc", "BIG5") == 0 && signatureWhole(3, "abc"); }},
      {"chain: SignPkcs7", nothing, [] { return SignPkcs7("abc", "BIG5"); }, signedAbc,
       kSigningRounds},
      {"chain: SignPkcs7Bin", nothing, [&] { return SignPkcs7Bin(bytes, 3); }, signedAbc,
       kSigningRounds},
      {"chain: SignPkcs7File", nothing, [&] { return SignPkcs7File(doc.c_str()); },
       [](int) { return signatureWhole(3, "document"); }, kSigningRounds},
  };
  Sweeper sweeper{check};
  for (const IntCase& c : cases) sweeper.run(c);
  std::fprintf(stderr, "chain signing: %ld runs in %.1f s\n", sweeper.runs,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
}
coretest::ChildScenario chainSigning("chain-alloc-failures", chainScenario);

// A chain folder in `tmp` holding the issuing CA's bundle; the properties
// lines of a chain store on it.
std::string chainStoreLines(const verifytest::TempDir& tmp) {
  const std::string p7b = verifytest::makeDir(tmp, "P7B");
  verifytest::copyPki("p7b.chain.path", p7b + "/chain.p7b");
  return "P7B.path = " + p7b +
         "\nP7B0.name = chain.p7b\nP7B0.SKI = " + testpki::fact("certs.inter.ski") + "\n";
}

// The failures of the child: its "FAILED:" lines.
std::string failedLines(const coretest::ChildResult& r) {
  std::string failures;
  for (size_t at = r.out.find("FAILED: "); at != std::string::npos;
       at = r.out.find("FAILED: ", at + 1))
    failures += r.out.substr(at, r.out.find('\n', at) - at + 1);
  return failures;
}

TEST(ExportedFunctions, AllocationFailuresGiveAnErrorOrTheWholeResultAndThrowNothing) {
  REQUIRE_TESTPKI();
  verifytest::TempDir tmp;
  const std::string license(128, 'A');
  verifytest::writeFile(
      tmp / "sign.properties",
      "LOG.level = DEBUG\nPSWD.license = " + license + "\nPSWD.authKey = FAIL-0000-1111-2222-3333" +
          "\nPFX.path = " + testpki::dir() + "/p12\nPFX.file = ee_valid_aes.p12" +
          "\nPKCS7.digest = SHA256\nPKCS7.addCert = 1\nPKCS7.addPlainText = true\n");
  // The chain check keeps the signer's certificate for the GetVerifyCert... family.
  verifytest::writeFile(
      tmp / "verify.properties",
      "LOG.level = DEBUG\n" + chainStoreLines(tmp) + "VerifyCertChain = TRUE\nVerifyCRL = false\n");
  verifytest::writeFile(tmp / "doc.txt", "document");
  verifytest::writeFile(tmp / "sig.der", verifytest::opensslSign(tmp, "hello", "ee_valid"));
  const coretest::ChildResult r =
      coretest::runChild("exported-alloc-failures", {{"SIGN_PROPS", tmp / "sign.properties"},
                                                     {"VERIFY_PROPS", tmp / "verify.properties"},
                                                     {"SIGN_DOC", tmp / "doc.txt"},
                                                     {"VERIFY_FILE", tmp / "sig.der"}});
  verifytest::expectScenarioPassed(r, "exported-alloc-failures");
  EXPECT_EQ(failedLines(r), "");
}

// Where the chain of a signature comes from: the chain store, for a PKCS#12
// file without CA certificates, or the file's own CA certificates (no store
// is configured then).
struct ChainSource {
  const char* label;
  const char* p12;
  bool store;
};
void PrintTo(const ChainSource& c, std::ostream* os) { *os << c.label; }

class ChainSigning : public ::testing::TestWithParam<ChainSource> {};

TEST_P(ChainSigning, AllocationFailuresNeverSignWithPartOfTheChain) {
  REQUIRE_TESTPKI();
  const ChainSource& c = GetParam();
  verifytest::TempDir tmp;
  const std::string store = c.store ? chainStoreLines(tmp) : "";
  verifytest::writeFile(
      tmp / "sign.properties",
      "LOG.level = DEBUG\nPSWD.license = " + std::string(128, 'A') +
          "\nPSWD.authKey = FAIL-0000-1111-2222-3333\nPFX.path = " + testpki::dir() +
          "/p12\nPFX.file = " + c.p12 + "\nPKCS7.digest = SHA256\nPKCS7.addCert = 2" +
          "\nPKCS7.addPlainText = true\n" + store);
  verifytest::writeFile(tmp / "doc.txt", "document");
  const coretest::ChildResult r =
      coretest::runChild("chain-alloc-failures",
                         {{"SIGN_PROPS", tmp / "sign.properties"}, {"SIGN_DOC", tmp / "doc.txt"}});
  verifytest::expectScenarioPassed(r, "chain-alloc-failures");
  EXPECT_EQ(failedLines(r), "");
}

INSTANTIATE_TEST_SUITE_P(
    ExportedFunctions, ChainSigning,
    ::testing::Values(ChainSource{"ChainStore", "ee_valid_aes_nochain.p12", true},
                      ChainSource{"OwnCaList", "ee_valid_aes.p12", false}),
    [](const ::testing::TestParamInfo<ChainSource>& i) { return std::string(i.param.label); });

// The process's open file descriptors.
long openDescriptors() {
  long n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The chain store's load under each failure: the load reports the failure, or
// the store holds the chain whole (the intermediate and the root above a
// signer); either way it leaves no bundle file open. A store of the test's
// own, so each run loads afresh.
TEST(ChainStore, LoadUnderAllocationFailuresIsWholeOrReportedFailedAndClosesItsFiles) {
  REQUIRE_TESTPKI();
  ASSERT_TRUE(allocfail::osslHooked);
  verifytest::TempDir tmp;
  const std::unique_ptr<cProperty> props = verifytest::props(chainStoreLines(tmp));
  const pki::UniquePtr<X509> signer = testpki::loadCert("ee_valid");
  ASSERT_TRUE(signer);
  for (Failing f : kKinds) {
    long points = 0, partial = 0, reported = 0;
    std::string partialAt;
    {
      cCertChainList store;
      arm(f, -1);
      ASSERT_TRUE(store.loadCertChainFiles(props.get()));
      points = allocations(f);
    }
    const long runs = std::min(points, kEveryUpTo);
    long leaked = 0;
    std::string leakedAt;
    for (long i = 0; i < runs; ++i) {
      const long n = points <= kEveryUpTo ? i : i * points / kEveryUpTo;
      const long descriptors = openDescriptors();
      cCertChainList store;
      arm(f, n);
      bool loaded = false;
      try {
        loaded = store.loadCertChainFiles(props.get());
      } catch (const std::bad_alloc&) {
      }
      disarm(f);
      ERR_clear_error();
      if (openDescriptors() != descriptors && ++leaked <= 5) leakedAt += " #" + std::to_string(n);
      if (!loaded) {
        ++reported;
        continue;
      }
      bool outOfMemory = false;
      pki::X509StackPtr chain = store.prepareCertChain(signer.get(), &outOfMemory);
      if (!chain || sk_X509_num(chain.get()) != 2) {
        if (++partial <= 5) partialAt += " #" + std::to_string(n);
      }
    }
    std::fprintf(stderr,
                 "chain store load, %s: %ld allocations, %ld runs, %ld failed, %ld partial%s\n",
                 kindName(f), points, runs, reported, partial, partialAt.c_str());
    EXPECT_EQ(partial, 0) << kindName(f) << ":" << partialAt;
    EXPECT_EQ(leaked, 0) << kindName(f) << ": files left open after the loads with failures at"
                         << leakedAt;
  }
}

// A signer's PKCS#12 file, loaded; with `renewed`, its key renewed once (a
// copy of the key as loaded).
void loadKeyFile(cPkcs12& pfx, bool renewed) {
  ASSERT_EQ(pfx.loadPfxFile((testpki::dir() + "/p12").c_str(), "ee_valid_aes.p12",
                            testpki::password().c_str()),
            0);
  if (!renewed) return;
  pfx.renewPrivateKey();
  ASSERT_NE(pfx.signingKey(), nullptr);
}

// The OpenSSL allocations of a renewal of the key of loadKeyFile(renewed).
long keyCopyAllocations(bool renewed) {
  cPkcs12 pfx;
  loadKeyFile(pfx, renewed);
  pfx.renewPrivateKey();
  arm(Failing::Openssl, -1);
  const EVP_PKEY* copy = pfx.signingKey();
  disarm(Failing::Openssl);
  EXPECT_NE(copy, nullptr);
  return allocations(Failing::Openssl);
}

// A key due for renewal is never handed out again: the signing key is a fresh
// copy, or none while the copy cannot be made, and the renewal then stays due.
// Both for the key as loaded and for a key that is itself a copy.
TEST(Pkcs12, AKeyDueForRenewalGivesAFreshCopyOrNone) {
  REQUIRE_TESTPKI();
  ASSERT_TRUE(allocfail::osslHooked);
  for (bool renewed : {false, true}) {
    const long points = keyCopyAllocations(renewed);
    ASSERT_GT(points, 0);
    long none = 0;
    for (long n = 0; n < points; ++n) {
      cPkcs12 pfx;
      loadKeyFile(pfx, renewed);
      const EVP_PKEY* due = pfx.getPrivateKey();
      pfx.renewPrivateKey();
      arm(Failing::Openssl, n);
      const EVP_PKEY* got = pfx.signingKey();
      disarm(Failing::Openssl);
      ERR_clear_error();
      const std::string at = std::string(renewed ? "a copy" : "as loaded") + ", allocation " +
                             std::to_string(n) + " failing";
      EXPECT_NE(got, due) << at;
      if (got) continue;
      ++none;
      EXPECT_EQ(pfx.getPrivateKey(), due) << at;
      const EVP_PKEY* later = pfx.signingKey();
      EXPECT_NE(later, nullptr) << at;
      EXPECT_NE(later, due) << at;
    }
    EXPECT_GT(none, 0) << (renewed ? "a copy" : "as loaded");
  }
}

// After a failed signature the signer signs with a fresh copy of its key, the
// first step of the next signature: when that copy cannot be made the
// signature fails as a memory failure. Whatever allocation of that next
// signature fails, it gives a whole signature or none, and the one after it
// signs whole.
TEST(Signer, AfterAFailedSignatureOnlyAFreshCopyOfTheKeySigns) {
  REQUIRE_TESTPKI();
  ASSERT_TRUE(allocfail::osslHooked);
  verifytest::TempDir tmp;
  verifytest::writeFile(tmp / "sign.properties",
                        "LOG.level = OFF\nPSWD.license = " + std::string(128, 'A') +
                            "\nPFX.path = " + testpki::dir() +
                            "/p12\nPFX.file = ee_valid_aes.p12\nPFX.pswd = " + testpki::password() +
                            "\nPKCS7.digest = SHA256\nPKCS7.addCert = 1\nPKCS7.addPlainText = "
                            "true\n");
  QELMSign signer;
  ASSERT_EQ(signer.LoadProperty((tmp / "sign.properties").c_str(), nullptr), 0);
  const unsigned char bytes[] = {'a', 'b', 'c'};
  auto sign = [&] { return signer.SignPkcs7Bin(bytes, 3); };
  auto signFailing = [&](long n) {
    arm(Failing::Openssl, n);
    const int code = sign();
    disarm(Failing::Openssl);
    ERR_clear_error();
    return code;
  };
  // A signature made with no renewal due takes `plain` allocations; one made
  // with a renewal due takes more (the key's copy).
  auto counted = [&] {
    arm(Failing::Openssl, -1);
    const int code = sign();
    disarm(Failing::Openssl);
    return code == 0 ? allocations(Failing::Openssl) : -1;
  };
  ASSERT_EQ(sign(), 0);
  const long plain = counted();
  ASSERT_GT(plain, 0);
  // Fails a signature in the signing itself, which makes the key due for
  // renewal: the search goes from the last allocation back to the first whose
  // failure leaves the next signature renewing the key. That allocation is
  // failed again each time after.
  long signing = -1;
  auto failASignature = [&] {
    if (signing >= 0) return signFailing(signing) != 0;
    for (long n = plain - 1; n >= 0; --n) {
      if (signFailing(n) == 0) continue;
      if (counted() > plain) {
        signing = n;
        return signFailing(signing) != 0;
      }
    }
    return false;
  };
  ASSERT_TRUE(failASignature());
  arm(Failing::Openssl, -1);
  ASSERT_EQ(sign(), 0);
  disarm(Failing::Openssl);
  const long points = allocations(Failing::Openssl);
  for (long n = 0; n < points; ++n) {
    ASSERT_TRUE(failASignature());
    const int code = signFailing(n);
    if (n == 0) {
      EXPECT_EQ(code, ERR_MEMORY_ALLOC) << "the key's copy failing";
    }
    if (code == 0) {
      EXPECT_TRUE(signatureWhole(signer.GetSignedPkcs7(), 1, "abc")) << "allocation " << n;
      continue;
    }
    EXPECT_EQ(signer.GetSignedPkcs7(), nullptr) << "allocation " << n;
    EXPECT_EQ(sign(), 0) << "after allocation " << n << " failed";
    EXPECT_TRUE(signatureWhole(signer.GetSignedPkcs7(), 1, "abc")) << "after allocation " << n;
  }
}

// A verification that fails under an allocation failure, wherever it falls
// (every allocation of the call in turn), keeps neither content nor signer; one
// that succeeds keeps both whole. The chain check is on, so the signer is
// looked up after the signature verified.
TEST(Verifier, FailedVerificationsKeepNoContentOrSigner) {
  REQUIRE_TESTPKI();
  ASSERT_TRUE(allocfail::osslHooked);
  verifytest::TempDir tmp;
  verifytest::writeFile(
      tmp / "verify.properties",
      "LOG.level = OFF\n" + chainStoreLines(tmp) + "VerifyCertChain = TRUE\nVerifyCRL = false\n");
  const std::string der = verifytest::opensslSign(tmp, "hello", "ee_valid");
  ASSERT_FALSE(der.empty());
  cProperty settings;
  cTimerMap timers;
  cCertChainList chains{&timers};
  QELMVerify verifier{&settings, &chains};
  ASSERT_EQ(verifier.LoadProperty((tmp / "verify.properties").c_str()), 0);
  const std::string signer = testpki::fact("certs.ee_valid.subject");
  auto verify = [&] {
    try {
      return verifier.VerifyPkcs7Bin(reinterpret_cast<const unsigned char*>(der.data()),
                                     static_cast<int>(der.size()));
    } catch (const std::bad_alloc&) {
      return ERR_MEMORY_ALLOC;
    }
  };
  auto content = [&] {
    int len = 0;
    if (verifier.GetVerifyContentData(nullptr, len) != ERR_MEMORY_SHORT) return std::string();
    std::string out(static_cast<size_t>(len), '\0');
    if (verifier.GetVerifyContentData(reinterpret_cast<unsigned char*>(&out[0]), len) != 0)
      return std::string();
    return out;
  };
  auto subject = [&] {
    const char* s = verifier.GetVerifyCertSubject();
    return std::string(s ? s : "");
  };
  ASSERT_EQ(verify(), 0);
  ASSERT_EQ(content(), "hello");
  ASSERT_EQ(subject(), signer);
  for (Failing f : kKinds) {
    arm(f, -1);
    ASSERT_EQ(verify(), 0);
    const long points = allocations(f);
    disarm(f);
    long failures = 0, kept = 0, partial = 0;
    std::string keptAt;
    for (long n = 0; n < points; ++n) {
      ASSERT_EQ(verify(), 0);  // a verification to be replaced
      arm(f, n);
      const int code = verify();
      disarm(f);
      ERR_clear_error();
      if (code == 0) {
        if (content() != "hello" || subject() != signer) ++partial;
        continue;
      }
      ++failures;
      if ((!content().empty() || verifier.GetVerifyContent() || !subject().empty()) && ++kept <= 5)
        keptAt += " #" + std::to_string(n);
    }
    std::fprintf(stderr, "verification, %s: %ld allocations, %ld failed, %ld kept results%s\n",
                 kindName(f), points, failures, kept, keptAt.c_str());
    EXPECT_GT(failures, 0) << kindName(f);
    EXPECT_EQ(kept, 0) << kindName(f) << ": results kept after the failures at" << keptAt;
    EXPECT_EQ(partial, 0) << kindName(f);
  }
}

}  // namespace
