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
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include "cClock.h"
#include "cProperty.h"
#include "testpki.h"

namespace verifytest {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/pkiverify.XXXXXX";
        const char* p = mkdtemp(tmpl);
        path_ = p ? p : "";
    }
    ~TempDir() {
        if (!path_.empty()) {
            const std::string cmd = "rm -rf '" + path_ + "'";
            if (std::system(cmd.c_str()) != 0) std::perror("rm");
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // A sub-folder, created.
    std::string mkdir(const std::string& name) const {
        const std::string p = path_ + "/" + name;
        ::mkdir(p.c_str(), 0755);
        return p;
    }

private:
    std::string path_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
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

}  // namespace verifytest
