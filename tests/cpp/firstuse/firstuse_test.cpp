// OpenSSL's first use under a failed allocation. OpenSSL sets much up at the
// first use of an algorithm in a process (its providers, its tables of
// algorithms), so a process that already signed or verified never sees what a
// failure there leaves behind. Here each failure runs in a process of its own,
// forked before OpenSSL did anything but its initialisation: one allocation of
// OpenSSL fails in the process's first activation, signature or verification.
// The call gives its result or the memory-failure code 5002, never a code that
// blames the password, the file or the signature; and once nothing fails, a new
// activation with the right password signs, and a verification verifies. Two
// exceptions are OpenSSL's own, both in the first load of the legacy provider
// (a legacy file's first activation): a crash in its clean-up of a failed
// load, and a table of its ciphers built without RC2, which leaves legacy files
// with the memory-failure code for the life of the process.
//
// This program replaces OpenSSL's allocation functions (failing_openssl.h).
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "allocfail/failing_openssl.h"
#include "cErr.h"
#include "coretest.h"
#include "pkiGlobal_C.h"
#include "testpki.h"
#include "verifytest.h"

namespace {

// Every allocation of a call up to this one fails in turn; of those after it,
// kSpread evenly spread ones.
constexpr long kEveryUpTo = 300;
constexpr long kSpread = 300;
constexpr int kWidth = 8;  // children at a time

// What a child sends back: the armed call's code, how many allocations failed
// in it, and the codes of the activation, signature and verification after it.
struct Outcome {
  long point = 0;
  int code = -1;
  long failed = 0;
  int activation = -1;
  int signature = -1;
  int verification = -1;
  bool crashed = false;
  std::string stacks;  // the stacks of a child that crashed
};

int crashFd = -1;

// A crash of the child: its stacks, for the parent to tell where it happened.
void onCrash(int sig) {
  void* frames[64];
  const int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, crashFd);
  _exit(128 + sig);
}

struct Inputs {
  std::string signProps, verifyProps, signature, enc;
};

int activate(const Inputs& in) { return QELMSignInitial(in.signProps.c_str(), in.enc.c_str()); }

// The first activation, signature or verification of the process: `prepare`
// runs before it, unarmed.
struct Case {
  const char* name;
  int (*prepare)(const Inputs&);
  int (*call)(const Inputs&);
};

int nothing(const Inputs&) { return 0; }
int sign(const Inputs&) { return SignPkcs7("abc", "BIG5"); }
int verify(const Inputs& in) { return VerifyPkcs7File(in.signature.c_str()); }
int loadVerifier(const Inputs& in) { return QELMVerifyInitial(in.verifyProps.c_str()); }

const Case kActivation{"activation", nothing, activate};
const Case kSignature{"signature", activate, sign};
const Case kVerification{"verification", loadVerifier, verify};

// Runs in a fresh child: prepare, the call with allocation `point` failing (-1:
// none, counting them), then the calls that must work again.
void runPoint(const Case& c, const Inputs& in, long point, int out) {
  struct sigaction sa {};
  sa.sa_handler = onCrash;
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGBUS, &sa, nullptr);
  sigaction(SIGABRT, &sa, nullptr);
  crashFd = out;
  Outcome o;
  o.point = point;
  if (c.prepare(in) != 0) {
    dprintf(out, "prepare failed\n");
    _exit(1);
  }
  allocfail::osslFailed = 0;
  allocfail::osslCount = 0;
  allocfail::osslCountdown = point;
  o.code = c.call(in);
  allocfail::osslCountdown = -1;
  o.failed = point < 0 ? allocfail::osslCount : allocfail::osslFailed;
  o.activation = activate(in);
  o.signature = o.activation == 0 ? SignPkcs7("abc", "BIG5") : -1;
  o.verification = c.call == verify ? verify(in) : 0;
  dprintf(out, "outcome %ld %d %ld %d %d %d\n", o.point, o.code, o.failed, o.activation,
          o.signature, o.verification);
  _exit(0);
}

struct Running {
  pid_t pid;
  int fd;
  long point;
};

Outcome collect(const Running& r) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(r.fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(r.fd);
  int status = 0;
  waitpid(r.pid, &status, 0);
  Outcome o;
  o.point = r.point;
  if (std::sscanf(text.c_str(), "outcome %ld %d %ld %d %d %d", &o.point, &o.code, &o.failed,
                  &o.activation, &o.signature, &o.verification) != 6 ||
      !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    o.crashed = true;
    o.stacks = text + (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                           : "exit " + std::to_string(WEXITSTATUS(status)));
  }
  return o;
}

Running start(const Case& c, const Inputs& in, long point) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    runPoint(c, in, point, fds[1]);
  }
  close(fds[1]);
  return Running{pid, fds[0], point};
}

// The allocation points to fail: every one up to kEveryUpTo, then an even spread.
std::vector<long> pointsOf(long total) {
  std::vector<long> points;
  for (long k = 0; k < std::min(total, kEveryUpTo); ++k) points.push_back(k);
  const long rest = total - kEveryUpTo;
  for (long i = 0; rest > 0 && i < std::min(rest, kSpread); ++i)
    points.push_back(kEveryUpTo + i * rest / std::min(rest, kSpread));
  return points;
}

// A crash that is OpenSSL's own: inside its loading of the legacy provider,
// where a failed child library context is freed half made.
bool legacyLoadCrash(const Outcome& o) {
  return o.crashed && o.stacks.find("OSSL_LIB_CTX_new_child") != std::string::npos;
}

void firstUseScenario() {
  verifytest::ScenarioChecks check("first-use-alloc-failures");
  alarm(600);
  check.expect(allocfail::osslHooked, "OpenSSL took the failing allocation functions");
  {
    void* warm[1];
    (void)backtrace(warm, 1);  // loads what backtrace needs ahead of a crash
  }
  Inputs in{coretest::env("SIGN_PROPS"), coretest::env("VERIFY_PROPS"),
            coretest::env("VERIFY_FILE"), coretest::env("ENCED")};
  const std::string which = coretest::env("FIRST_USE");
  const bool legacyFile = coretest::env("LEGACY") == "1";
  const Case& c = which == "signature"      ? kSignature
                  : which == "verification" ? kVerification
                                            : kActivation;
  const Outcome counted = collect(start(c, in, -1));
  check.expect(!counted.crashed && counted.code == 0 && counted.activation == 0 &&
                   counted.signature == 0 && counted.verification == 0,
               "the calls work without a failure");
  const std::vector<long> points = pointsOf(counted.failed);
  std::map<int, long> codes;
  long failedCalls = 0, openssls = 0, legacyTables = 0;
  std::string wrong;
  auto judge = [&](const Outcome& o) {
    if (legacyLoadCrash(o)) {
      ++openssls;
      return;
    }
    const std::string at = " #" + std::to_string(o.point);
    if (o.crashed) {
      wrong += at + " crashed:\n" + o.stacks + "\n";
      return;
    }
    if (o.failed == 0) return;
    ++failedCalls;
    ++codes[o.code];
    // A verification under a failure may also end in a verification's own
    // code; none blames the password, the file or the signing.
    const bool allowed = o.code == 0 || o.code == ERR_MEMORY_ALLOC ||
                         (c.call == verify && o.code != ERR_PFX_PASSWORD &&
                          o.code != ERR_CERT_FILE_READ && o.code != ERR_SIGN);
    if (!allowed) wrong += at + " gave " + std::to_string(o.code) + "\n";
    if (legacyFile && o.activation == ERR_MEMORY_ALLOC) {
      ++legacyTables;
      return;
    }
    if (o.activation != 0 || o.signature != 0 || o.verification != 0)
      wrong += at + " afterwards: activation " + std::to_string(o.activation) + ", signature " +
               std::to_string(o.signature) + ", verification " + std::to_string(o.verification) +
               "\n";
  };
  std::vector<Running> running;
  for (long point : points) {
    if (running.size() == static_cast<size_t>(kWidth)) {
      judge(collect(running.front()));
      running.erase(running.begin());
    }
    running.push_back(start(c, in, point));
  }
  for (const Running& r : running) judge(collect(r));
  std::printf(
      "%s: %ld allocations, %zu runs, %ld with a failed allocation, %ld crashed in "
      "OpenSSL's legacy provider load, %ld left legacy files without RC2; codes:",
      c.name, counted.failed, points.size(), failedCalls, openssls, legacyTables);
  for (const auto& kv : codes) std::printf(" %d x%ld", kv.first, kv.second);
  std::printf("\n%s", wrong.c_str());
  check.expect(failedCalls > 0, "an allocation failed");
  check.expect(codes[ERR_MEMORY_ALLOC] > 0, "the memory-failure code");
  check.expect(wrong.empty(), "every failure gave 5002 or the result, and nothing broke");
}
coretest::ChildScenario firstUse("first-use-alloc-failures", firstUseScenario);

struct FirstUse {
  const char* call;
  const char* p12;
  bool legacy = false;  // the file needs the legacy provider
};

class FirstUseSweep : public testing::TestWithParam<FirstUse> {};

TEST_P(FirstUseSweep, OneFailedAllocationGivesTheResultOrTheMemoryCodeAndLeavesLaterCallsWorking) {
  REQUIRE_TESTPKI();
  const FirstUse& p = GetParam();
  verifytest::TempDir tmp;
  const std::string p7b = verifytest::makeDir(tmp, "P7B");
  verifytest::copyPki("p7b.chain.path", p7b + "/chain.p7b");
  verifytest::writeFile(
      tmp / "sign.properties",
      "LOG.level = ERROR\nLOG.path = " + tmp / "logs" +
          "\nLOG.file = ca.log\nPSWD.license = " + std::string(128, 'A') +
          "\nPSWD.authKey = FAIL-0000-1111-2222-3333\nPFX.path = " + testpki::dir() +
          "/p12\nPFX.file = " + p.p12 +
          ".p12\nPKCS7.digest = SHA256\nPKCS7.addCert = 1\nPKCS7.addPlainText = true\n");
  verifytest::writeFile(
      tmp / "verify.properties",
      "LOG.level = ERROR\nP7B.path = " + p7b + "\nP7B0.name = chain.p7b\nP7B0.SKI = " +
          testpki::fact("certs.inter.ski") + "\nVerifyCertChain = TRUE\nVerifyCRL = false\n");
  verifytest::writeFile(tmp / "sig.der", verifytest::opensslSign(tmp, "hello", "ee_valid"));
  // The encrypted password, made in a process of its own: this one leaves
  // OpenSSL untouched for the children it forks.
  const coretest::ChildResult enced =
      coretest::runChild("first-use-enced", {{"SIGN_PROPS", tmp / "sign.properties"}});
  ASSERT_EQ(enced.exitCode, 0);
  const std::string enc = enced.out.substr(0, enced.out.find('\n'));
  ASSERT_FALSE(enc.empty());
  const coretest::ChildResult r =
      coretest::runChild("first-use-alloc-failures", {{"SIGN_PROPS", tmp / "sign.properties"},
                                                      {"VERIFY_PROPS", tmp / "verify.properties"},
                                                      {"VERIFY_FILE", tmp / "sig.der"},
                                                      {"ENCED", enc},
                                                      {"FIRST_USE", p.call},
                                                      {"LEGACY", p.legacy ? "1" : "0"}});
  std::fprintf(stderr, "%s", r.out.c_str());
  verifytest::expectScenarioPassed(r, "first-use-alloc-failures");
}

void encedScenario() {
  char enc[512] = {0};
  int len = sizeof enc;
  if (MakeQELMSignPasswd(enc, &len, coretest::env("SIGN_PROPS").c_str(),
                         testpki::password().c_str()) != 0)
    std::exit(1);
  std::printf("%s\n", enc);
}
coretest::ChildScenario encedPassword("first-use-enced", encedScenario);

// The first activation of a modern file (AES-256, PBKDF2), of a legacy one
// (RC2-40 certificates, 3DES key) and of one carrying its CA chain; the first
// signature; the first verification.
INSTANTIATE_TEST_SUITE_P(Calls, FirstUseSweep,
                         testing::Values(FirstUse{"activation", "ee_valid_aes_nochain"},
                                         FirstUse{"activation", "ee_valid_rc2", true},
                                         FirstUse{"activation", "ee_valid_aes"},
                                         FirstUse{"signature", "ee_valid_aes_nochain"},
                                         FirstUse{"verification", "ee_valid_aes_nochain"}),
                         [](const testing::TestParamInfo<FirstUse>& info) {
                           std::string name = std::string(info.param.call) + "_" + info.param.p12;
                           return name;
                         });

}  // namespace
