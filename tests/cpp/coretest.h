// Helpers of the signing library's core suites: a temporary folder, whole-file
// reads, golden files, and child processes that run a named scenario in a
// fresh process (to see what the process-wide logger writes to standard output
// at exit).
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace coretest {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/pkicore.XXXXXX";
    const char* p = mkdtemp(tmpl);
    path_ = p ? p : "";
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) std::fprintf(stderr, "removing %s: %s\n", path_.c_str(), ec.message().c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every daily log file "<folder>/<base>.*", concatenated in name order.
// A missing folder gives "".
inline std::string readLogFiles(const std::string& folder, const std::string& base = "ca.log") {
  const std::string prefix = base + ".";
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0 && entry.is_regular_file(ec))
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) out += readFile(folder + "/" + name);
  return out;
}

inline bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

struct ChildResult {
  int exitCode = -1;
  std::string out;  // standard output of the child
};

// Runs this test binary again as a fresh process that executes the scenario
// `name` (registered with ChildScenario) and exits; env holds its inputs.
inline ChildResult runChild(const std::string& name,
                            const std::map<std::string, std::string>& env = {}) {
  ChildResult r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    setenv("PKICORE_CHILD", name.c_str(), 1);
    for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    char self[] = "pki_tests";
    char* argv[] = {self, nullptr};
    // The binary's own path rather than /proc/self/exe itself: under a tool
    // such as valgrind the latter names the tool, the former this program.
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
      exe[n] = '\0';
      execv(exe, argv);
    }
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
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A static object per scenario: in a child started by runChild for this name,
// it runs the scenario during static initialisation and ends the process with
// exit(), so the library's process-wide objects end as in any program.
struct ChildScenario {
  ChildScenario(const char* name, void (*run)()) {
    const char* wanted = std::getenv("PKICORE_CHILD");
    if (wanted && std::string(wanted) == name) {
      run();
      std::exit(0);
    }
  }
};

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// `text` equals the golden file tests/cpp/golden/<name>. With
// KELVORA_UPDATE_GOLDEN=1 in the environment the file is written from `text`
// first: after a wanted change, rerun so and review the file's diff.
inline void expectGolden(const std::string& name, const std::string& text) {
  const std::string path = std::string(KELVORA_SOURCE_DIR) + "/tests/cpp/golden/" + name;
  if (env("KELVORA_UPDATE_GOLDEN") == "1") writeFile(path, text);
  const std::string want = readFile(path);
  ASSERT_FALSE(want.empty()) << path << " is missing or empty";
  if (text == want) return;
  // The first line that differs, with the lines before it, as plain text.
  auto lines = [](const std::string& t) {
    std::vector<std::string> out;
    std::istringstream in(t);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  const std::vector<std::string> got = lines(text), wanted = lines(want);
  size_t n = 0;
  while (n < got.size() && n < wanted.size() && got[n] == wanted[n]) ++n;
  std::ostringstream msg;
  msg << "differs from " << path << " at line " << n + 1
      << " (KELVORA_UPDATE_GOLDEN=1 rewrites it after a wanted change)\n";
  for (size_t i = n < 3 ? 0 : n - 3; i < n; ++i) msg << "    " << got[i] << "\n";
  msg << "got:  " << (n < got.size() ? got[n] : "(end)") << "\n";
  msg << "want: " << (n < wanted.size() ? wanted[n] : "(end)") << "\n";
  ADD_FAILURE() << msg.str();
}

}  // namespace coretest
