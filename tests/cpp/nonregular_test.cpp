// Files that are not regular files (a FIFO, a folder, a link to a character
// device) given to every reader of the library: each is refused at once with
// the result a missing file gets, and nothing waits for a writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "QELMSign.h"
#include "QELMVerify.h"
#include "cCertChainList.h"
#include "cCrlFileEntry.h"
#include "cErr.h"
#include "cFile.h"
#include "cPkcs12.h"
#include "cProperty.h"
#include "cTimerEntry.h"
#include "cUpdateCrlThread.h"
#include "cX509.h"
#include "testpki.h"
#include "verifytest.h"

namespace {

using verifytest::TempDir;
using verifytest::writeFile;

using testpki::kAuthKey;
using testpki::kLicense;

// Runs `call` on a thread of its own and reports whether it returned by
// itself. A call that blocks in opening the FIFO `fifo` for reading (the fault
// these tests look for) is released after a grace period by writers opened on
// the FIFO, so that the test fails instead of hanging.
bool returnsWithoutAWriter(const std::string& fifo, const std::function<void()>& call) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread t([&] {
    call();
    std::lock_guard<std::mutex> g(m);
    done = true;
    cv.notify_all();
  });
  bool byItself;
  {
    std::unique_lock<std::mutex> l(m);
    byItself = cv.wait_for(l, std::chrono::seconds(30), [&] { return done; });
    while (!done) {
      l.unlock();
      const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) close(fd);
      l.lock();
      cv.wait_for(l, std::chrono::milliseconds(50), [&] { return done; });
    }
  }
  t.join();
  return byItself;
}

// `use` on a verifier of its own, with empty settings and chain store.
template <class Use>
int withVerifier(Use use) {
  cProperty settings;
  cTimerMap timers;
  cCertChainList chains(&timers);
  QELMVerify v(&settings, &chains);
  return use(v);
}

enum class Kind { kFifo, kFolder, kDevice };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::kFifo:
      return "fifo";
    case Kind::kFolder:
      return "folder";
    case Kind::kDevice:
      return "device";
  }
  return "?";
}

void PrintTo(Kind k, std::ostream* os) { *os << kindName(k); }

// Makes `path` a non-regular file of that kind.
::testing::AssertionResult make(Kind k, const std::string& path) {
  int rc = -1;
  switch (k) {
    case Kind::kFifo:
      rc = mkfifo(path.c_str(), 0600);
      break;
    case Kind::kFolder:
      rc = mkdir(path.c_str(), 0700);
      break;
    case Kind::kDevice:
      rc = symlink("/dev/zero", path.c_str());
      break;
  }
  if (rc != 0) return ::testing::AssertionFailure() << "cannot make " << kindName(k) << " " << path;
  return ::testing::AssertionSuccess();
}

// What a reader sees: a temporary folder and, in it, the name handed to the
// reader (a non-regular file, or nothing at all).
struct Target {
  const TempDir& tmp;
  std::string name;
  std::string path() const { return tmp / name; }

  // A properties file for the signer whose certificate is the target; its path.
  std::string signerProps() const {
    const std::string p = tmp / "sign.properties";
    writeFile(p, std::string("LOG.level = OFF\nPSWD.license = ") + kLicense +
                     "\nPSWD.authKey = " + kAuthKey + "\nPFX.path = " + tmp.path() +
                     "\nPFX.file = " + name + "\nPKCS7.digest = SHA256\n");
    return p;
  }
};

struct ReaderCase {
  const char* label;
  std::function<int(const Target&)> read;
  int code;  // what the reader gives for a file it cannot read
};
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.label; }

const ReaderCase kReaders[] = {
    {"FileLoad",
     [](const Target& t) {
       cFile f;
       return f.loadFromFile(t.path().c_str()) ? 0 : -1;
     },
     -1},
    {"FileExists", [](const Target& t) { return cFile::checkFileExist(t.path().c_str()) ? 0 : -1; },
     -1},
    {"Properties",
     [](const Target& t) {
       cProperty p;
       return p.loadFromFile(t.path().c_str()) ? 0 : -1;
     },
     -1},
    {"PasswordProtection",
     [](const Target& t) {
       char buf[512];
       int len = sizeof buf;
       return QELMSign::MakeQELMSignPasswd(buf, &len, t.path().c_str(), "secret");
     },
     ERR_PROPERTY_READ},
    {"SignerProperties",
     [](const Target& t) {
       QELMSign s;
       return s.LoadProperty(t.path().c_str(), "x");
     },
     ERR_PROPERTY_READ},
    {"SignerCertificate",
     [](const Target& t) {
       const std::string props = t.signerProps();
       char buf[512] = {0};
       int len = sizeof buf;
       const int rc =
           QELMSign::MakeQELMSignPasswd(buf, &len, props.c_str(), testpki::password().c_str());
       if (rc != 0) return rc;
       QELMSign s;
       return s.LoadProperty(props.c_str(), buf);
     },
     ERR_CERT_FILE_READ},
    {"Pkcs12",
     [](const Target& t) {
       cPkcs12 p;
       return p.loadPfxFile(t.tmp.path().c_str(), t.name.c_str(), testpki::password().c_str());
     },
     ERR_CERT_FILE_READ},
    {"SignFile",
     [](const Target& t) {
       QELMSign s;
       return s.SignPkcs7File(t.path().c_str());
     },
     ERR_FILE_READ},
    {"VerifyFile",
     [](const Target& t) {
       return withVerifier([&](QELMVerify& v) { return v.VerifyPkcs7File(t.path().c_str()); });
     },
     ERR_FILE_READ},
    {"VerifierProperties",
     [](const Target& t) {
       return withVerifier([&](QELMVerify& v) { return v.LoadProperty(t.path().c_str()); });
     },
     ERR_PROPERTY_READ},
    {"ChainBundle",  // the number of chains loaded
     [](const Target& t) {
       auto settings = verifytest::props("P7B.path = " + t.tmp.path() + "\nP7B0.name = " + t.name +
                                         "\nP7B0.SKI = " + testpki::fact("certs.inter.ski") + "\n");
       cTimerMap timers;
       cCertChainList chains(&timers);
       chains.loadCertChainFiles(settings.get());
       return static_cast<int>(chains.size());
     },
     0},
    {"CrlFile",  // whether a CRL is in force
     [](const Target& t) {
       cCrlFileEntry e("crlFile0", t.tmp.path(), t.name);
       e.loadCrl();
       return e.hasCrl() ? 1 : 0;
     },
     0},
};

class NonRegular : public ::testing::TestWithParam<std::tuple<ReaderCase, Kind>> {
 protected:
  void SetUp() override { REQUIRE_TESTPKI(); }
  TempDir tmp;
};

TEST_P(NonRegular, RefusedAtOnceLikeAMissingFile) {
  const ReaderCase& reader = std::get<0>(GetParam());
  const Kind kind = std::get<1>(GetParam());
  // Every name ends in ".p7b", so that the chain store's folder listing offers it.
  const Target missing{tmp, "absent.p7b"};
  EXPECT_EQ(reader.read(missing), reader.code) << "a missing file";

  const Target target{tmp, "target.p7b"};
  ASSERT_TRUE(make(kind, target.path()));
  int got = -12345;
  EXPECT_TRUE(returnsWithoutAWriter(target.path(), [&] { got = reader.read(target); }))
      << "the reader waited for a writer of the FIFO";
  EXPECT_EQ(got, reader.code);
}

INSTANTIATE_TEST_SUITE_P(Readers, NonRegular,
                         ::testing::Combine(::testing::ValuesIn(kReaders),
                                            ::testing::Values(Kind::kFifo, Kind::kFolder,
                                                              Kind::kDevice)),
                         [](const ::testing::TestParamInfo<std::tuple<ReaderCase, Kind>>& i) {
                           return std::string(std::get<0>(i.param).label) + "_" +
                                  kindName(std::get<1>(i.param));
                         });

TEST(NonRegularFile, RegularFilesAndLinksToThemStillLoad) {
  TempDir tmp;
  writeFile(tmp / "data.bin", "abc");
  ASSERT_EQ(symlink((tmp / "data.bin").c_str(), (tmp / "link.bin").c_str()), 0);
  for (const char* name : {"data.bin", "link.bin"}) {
    cFile f;
    ASSERT_TRUE(f.loadFromFile((tmp / name).c_str())) << name;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f.data), static_cast<size_t>(f.len)), "abc");
    EXPECT_TRUE(cFile::checkFileExist((tmp / name).c_str())) << name;
  }
}

// A CRL file that a FIFO replaced after the chain loaded: the scheduled
// re-read, which runs holding the library lock, neither waits nor drops the
// CRL in force.
TEST(NonRegularFile, CrlReplacedByAFifoKeepsTheCrlInForceAndTheLockFree) {
  REQUIRE_TESTPKI();
  TempDir tmp;
  const std::string p7b = verifytest::makeDir(tmp, "P7B");
  const std::string crlDir = verifytest::makeDir(tmp, "CRL");
  verifytest::copyPki("p7b.chain.path", p7b + "/chain.p7b");
  verifytest::copyPki("crl.inter_reasons.path", crlDir + "/inter.crl");
  auto settings =
      verifytest::props("P7B.path = " + p7b + "\nCRL.path = " + crlDir +
                        "\nP7B0.name = chain.p7b\nP7B0.SKI = " + testpki::fact("certs.inter.ski") +
                        "\nP7B0.crlFile0 = inter.crl\n");
  cTimerMap timers;
  cCertChainList store(&timers);
  ASSERT_TRUE(store.loadCertChainFiles(settings.get()));
  auto check = [&] {
    pki::UniquePtr<X509> x = testpki::loadCert("ee_revoked_key_compromise");
    cX509 cert(x.get());
    return store.verifyCert(&cert, true);
  };
  ASSERT_EQ(check(), ERR_CERT_REVOKED_KEY_COMPROMISE);

  verifytest::PinnedClock clock(std::time(nullptr));
  store.resetCrlTimer("00:00");
  const std::string key = timers.begin()->first;
  struct tm due = timers.at(key)->getNextRun();
  due.tm_isdst = -1;
  clock.set(mktime(&due) + 60);

  const std::string crl = crlDir + "/inter.crl";
  ASSERT_EQ(unlink(crl.c_str()), 0);
  ASSERT_TRUE(make(Kind::kFifo, crl));
  std::atomic<bool> busy{false};
  EXPECT_TRUE(returnsWithoutAWriter(crl, [&] { updateCrlPass(timers, store, &busy); }))
      << "the CRL re-read waited for a writer of the FIFO";
  struct tm next = timers.at(key)->getNextRun();
  next.tm_isdst = -1;
  EXPECT_GT(mktime(&next), mktime(&due)) << "the pass ran";
  EXPECT_FALSE(busy.load());
  std::unique_lock<std::mutex> lock(mux, std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
  lock.unlock();
  EXPECT_EQ(check(), ERR_CERT_REVOKED_KEY_COMPROMISE) << "the CRL read before stays in force";
}

}  // namespace
