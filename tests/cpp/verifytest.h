// Helpers of the chain store, CRL and verifier suites: temporary folders,
// properties tables from text, a pinned library clock and files copied out of
// the generated test PKI.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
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

// A scenario that runs in a fresh process of this test binary (see runChild):
// a static object whose constructor runs the scenario, when the process was
// started for it, and ends the process with exit() and the scenario's result,
// so the library's process-wide objects end as in any program.
struct ChildScenario {
    ChildScenario(const char* name, int (*run)()) {
        const char* wanted = std::getenv("PKIVERIFY_CHILD");
        if (wanted && std::string(wanted) == name) {
            alarm(120);  // a hang ends the child with a signal
            const int rc = run();
            std::printf("\nscenario %s ran\n", name);
            std::exit(rc);
        }
    }
};

struct ChildResult {
    bool exited = false;  // ended through exit (not by a signal)
    int code = -1;
    std::string out;
    bool ran(const std::string& name) const { return out.find("scenario " + name + " ran") != std::string::npos; }
};

// Runs scenario `name` in a fresh process with `env` added to its environment.
inline ChildResult runChild(const std::string& name, const std::map<std::string, std::string>& env = {}) {
    ChildResult r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        setenv("PKIVERIFY_CHILD", name.c_str(), 1);
        for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
        char self[] = "pki_tests";
        char* argv[] = {self, nullptr};
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exited = WIFEXITED(status);
    r.code = r.exited ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace verifytest
