// Helpers of the chain store, CRL and verifier suites: temporary folders,
// properties tables from text, a pinned library clock and files copied out of
// the generated test PKI.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include "cClock.h"
#include "cProperty.h"
#include "coretest.h"
#include "testpki.h"

namespace verifytest {

using coretest::readFile;
using coretest::TempDir;
using coretest::writeFile;

// A sub-folder of `tmp`, created; its path.
inline std::string makeDir(const TempDir& tmp, const std::string& name) {
    const std::string p = tmp / name;
    ::mkdir(p.c_str(), 0755);
    return p;
}

// Copies a file of the test PKI (named by its manifest key, e.g.
// "p7b.chain.path") to `dst`.
inline void copyPki(const std::string& factKey, const std::string& dst) {
    writeFile(dst, readFile(testpki::path(testpki::fact(factKey))));
}

// A properties table holding the lines of `text`.
inline std::unique_ptr<cProperty> props(const std::string& text) {
    auto p = std::make_unique<cProperty>();
    p->parse(text.c_str());
    return p;
}

inline std::time_t asn1ToTime(const ASN1_TIME* t) {
    struct tm tm {};
    if (!ASN1_TIME_to_tm(t, &tm)) return 0;
    return timegm(&tm);
}

// Pins the library's clock while it lives.
class PinnedClock {
public:
    PinnedClock() = default;
    explicit PinnedClock(std::time_t t) { set(t); }
    ~PinnedClock() { cClock::reset(); }
    PinnedClock(const PinnedClock&) = delete;
    PinnedClock& operator=(const PinnedClock&) = delete;
    void set(std::time_t t) { cClock::setFixed(std::chrono::system_clock::from_time_t(t)); }
};

inline std::time_t wallNow() { return std::time(nullptr); }

// Runs a shell command; its exit status.
inline int shell(const std::string& cmd) {
    const int rc = std::system(cmd.c_str());
    return rc == -1 ? -1 : WEXITSTATUS(rc);
}

inline std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Signs `content` as SignedData with certificate `cert` of the test PKI and
// its key through the openssl command; the DER bytes ("" on failure).
// `options` go to the command line; without "-nodetach" the signature is
// detached.
inline std::string opensslSign(const TempDir& tmp, const std::string& content, const std::string& cert,
                               const std::string& options = "-nodetach") {
    const std::string in = tmp / "content.bin", out = tmp / "signed.der";
    writeFile(in, content);
    const std::string certPem = testpki::path(testpki::fact("certs." + cert + ".pem"));
    const std::string keyPem =
        testpki::path(testpki::fact("keys." + testpki::fact("certs." + cert + ".key") + ".pem"));
    ::unlink(out.c_str());
    const std::string cmd = "openssl cms -sign -binary -outform DER -in " + quoted(in) + " -out " +
                            quoted(out) + " -signer " + quoted(certPem) + " -inkey " + quoted(keyPem) + " " +
                            options + " 2>/dev/null";
    if (shell(cmd) != 0) return "";
    return readFile(out);
}

// Checks of a scenario run in a fresh process (coretest::runChild): each
// failed check prints a "FAILED:" line, the end of the scenario a marker, and a
// hang ends the process with a signal.
struct ScenarioChecks {
    explicit ScenarioChecks(const char* name_) : name(name_) { alarm(120); }
    ~ScenarioChecks() { std::printf("\nscenario %s ran\n", name); }
    void expect(bool ok, const char* what) {
        if (!ok) std::printf("FAILED: %s\n", what);
    }
    const char* name;
};

// The scenario ran to its end, every check passed and the process ended
// through exit.
inline void expectScenarioPassed(const coretest::ChildResult& r, const std::string& name) {
    EXPECT_NE(r.out.find("scenario " + name + " ran"), std::string::npos) << r.out.substr(0, 2000);
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out.substr(0, 2000);
    EXPECT_EQ(r.exitCode, 0);
}

// What follows the prefix of a log line: the level right-aligned in five
// columns, the text, CR LF.
inline std::string logLine(const char* level, const std::string& text) {
    char lv[8];
    std::snprintf(lv, sizeof lv, "%5s", level);
    return ") " + std::string(lv) + " " + text + "\r\n";
}
inline std::string logLine(const char* level, const std::string& name, const std::string& value) {
    return logLine(level, name + " = " + value);
}
// An int value as log lines render it.
inline std::string logInt(int v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "0x%08X(%d)", static_cast<unsigned>(v), v);
    return buf;
}
// Each text of `want` occurs in `log`, in this order.
inline void expectLinesInOrder(const std::string& log, const std::vector<std::string>& want) {
    size_t at = 0;
    for (const std::string& w : want) {
        const size_t found = log.find(w, at);
        if (found == std::string::npos) {
            ADD_FAILURE() << "missing, or out of order after offset " << at << ": [" << w << "]\n"
                          << log.substr(at, 1500);
            return;
        }
        at = found + w.size();
    }
}

}  // namespace verifytest
