#include "cFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>

#include "cChars.h"
#include "cLog.h"

namespace {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Closes a descriptor when the scope ends, keeping errno.
class FdGuard {
 public:
  explicit FdGuard(int fd_) : fd(fd_) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd >= 0) {
      const int saved = errno;
      close(fd);
      errno = saved;
    }
  }
  int get() const { return fd; }
  int release() {
    const int kept = fd;
    fd = -1;
    return kept;
  }

 private:
  int fd;
};

// openForReading (flags O_RDONLY) and openForAppending, of `path` in the
// folder `at` (AT_FDCWD: the working one), and the file's status when it
// opened.
int openRegular(int at, const char* path, int flags, struct stat* st) {
  if (!path || !*path) {
    errno = ENOENT;
    return -1;
  }
  // O_NONBLOCK: opening a FIFO without a writer (or reader) would wait for
  // one. Reads and writes of a regular file never wait, so the flag can stay.
  FdGuard fd(openat(at, path, flags | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return -1;
  if (fstat(fd.get(), st) != 0) return -1;
  if (!S_ISREG(st->st_mode)) {
    errno = S_ISDIR(st->st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  return fd.release();
}

std::string digestHex(const cBytes& bytes, const EVP_MD* md) {
  if (!bytes.data || bytes.len <= 0) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest(bytes.data, static_cast<size_t>(bytes.len), digest, &n, md, nullptr)) return "";
  return cChars::hexText(digest, static_cast<int>(n));
}

bool makeFolder(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int cFile::openForReading(const char* path) {
  struct stat st;
  return openRegular(AT_FDCWD, path, O_RDONLY, &st);
}

int cFile::openFolder(const char* path) {
  if (!path || !*path) {
    errno = ENOENT;
    return -1;
  }
  FdGuard fd(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return -1;
  // A folder planted in a shared working folder: another user's.
  if (st.st_uid != geteuid()) {
    errno = EPERM;
    return -1;
  }
  return fd.release();
}

int cFile::openForAppending(int folder, const char* name) {
  struct stat st;
  FdGuard fd(openRegular(folder, name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, &st));
  if (fd.get() < 0) return -1;
  // A file planted in a shared folder: one that another user owns (and can
  // read), or a second name of a file kept elsewhere.
  if (st.st_uid != geteuid() || st.st_nlink != 1) {
    errno = EPERM;
    return -1;
  }
  return fd.release();
}

pki::UniquePtr<BIO> cFile::openBio(const char* path, bool& noMemory) {
  noMemory = false;
  FdGuard fd(openForReading(path));
  if (fd.get() < 0) return nullptr;
  pki::UniquePtr<BIO> bio(BIO_new_fd(fd.get(), BIO_CLOSE));
  if (bio)
    fd.release();  // the BIO closes it now
  else
    noMemory = true;
  return bio;
}

bool cFile::checkFileExist(const char* path) {
  FdGuard fd(openForReading(path));
  return fd.get() >= 0;
}

bool cFile::loadFromFile(const char* path) {
  bytesFree();
  if (!path || !*path) return false;
  bool ok = false;
  struct stat st;
  FdGuard fd(openRegular(AT_FDCWD, path, O_RDONLY, &st));
  if (fd.get() < 0) {
    _logger.error("Open file", path);
  } else {
    const long long size = st.st_size;
    if (size == 0) {
      ok = true;
    } else if (size < 0 || size > INT_MAX - 2) {
      _logger.error("Read file size", 0);
      bytesFree();
    } else if (!bytesInit(static_cast<int>(size))) {
      // Memory ran out: not a file that cannot be read (a CRL that is not
      // read lets every certificate through).
      throw std::bad_alloc();
    } else {
      size_t got = 0;
      while (got < static_cast<size_t>(size)) {
        const ssize_t n = read(fd.get(), data + got, static_cast<size_t>(size) - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got != static_cast<size_t>(size)) {
        _logger.error("Read file size", static_cast<int>(got));
        bytesFree();
      } else {
        ok = true;
      }
    }
  }
  _logger.debug("end cFile::loadFromFile() return", ok);
  return ok;
}

bool cFile::saveToFile(const char* path) const {
  if (!path || !*path || !data || len <= 0) return false;
  bool ok = false;
  FilePtr f(std::fopen(path, "wb"));
  if (!f) {
    _logger.error("Create file", path);
  } else {
    size_t put = std::fwrite(data, 1, static_cast<size_t>(len), f.get());
    int closed = std::fclose(f.release());
    if (put != static_cast<size_t>(len) || closed != 0) {
      _logger.error("Write file size", static_cast<int>(put));
    } else {
      ok = true;
    }
  }
  _logger.debug("end cFile::saveToFile() return", ok);
  return ok;
}

bool cFile::deleteFile(const char* path) {
  bool ok = path && *path && std::remove(path) == 0;
  _logger.debug("end cFile::deleteFile() return", ok);
  return ok;
}

bool cFile::createFolder(const char* path, mode_t mode) {
  bool ok = path != nullptr;
  if (ok && *path) {
    std::string p(path);
    for (size_t i = 1; ok && i < p.size(); ++i) {
      if (p[i] == '/') ok = makeFolder(p.substr(0, i), mode);
    }
    if (ok) ok = makeFolder(p, mode);
  }
  _logger.debug("end cFile::createFolder() return", ok);
  return ok;
}

std::string cFile::getSHA1() const { return digestHex(*this, EVP_sha1()); }

std::string cFile::getSHA256() const { return digestHex(*this, EVP_sha256()); }
