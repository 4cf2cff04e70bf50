// cFile: a cBytes that loads and saves files, makes folders and digests its bytes.
#pragma once

#include <sys/types.h>
#include <string>

#include "cBytes.h"
#include "pkiOssl.h"

class cFile : public cBytes {
 public:
  using cBytes::cBytes;

  // Every file the library reads is opened through these: a path that names
  // anything but a regular file (a FIFO, a device, a folder; a link counts as
  // its target) is refused at once, without waiting for a writer.
  static int openForReading(const char* path);  // descriptor (close-on-exec), -1 with errno
  // A BIO over openForReading, null on failure; `noMemory` tells a file that
  // opened but got no BIO for want of memory.
  static pki::UniquePtr<BIO> openBio(const char* path, bool& noMemory);
  // A folder that files are made in (the daily log's): a symbolic link in
  // place of its last name not followed, anything but a folder refused, and so
  // is a folder of another owner than the effective user.
  static int openFolder(const char* path);  // descriptor (close-on-exec), -1 with errno
  // A file of the folder `folder` (openFolder's) that lines are added to (the
  // daily log): created 0600 when new, a symbolic link not followed, anything
  // but a regular file refused, and so is a file of another owner than the
  // effective user or with more than one link.
  static int openForAppending(int folder, const char* name);  // as openFolder

  static bool checkFileExist(const char* path);  // non-empty path of a regular file that opens
  // The whole file as this object's bytes; std::bad_alloc when memory runs out.
  bool loadFromFile(const char* path);
  bool saveToFile(const char* path) const;  // this object's bytes to a new or truncated file
  static bool deleteFile(const char* path);
  static bool createFolder(const char* path, mode_t mode);  // every folder of the path exists

  std::string getSHA1() const;    // 40 upper-case hex digits, "" without bytes
  std::string getSHA256() const;  // 64 upper-case hex digits, "" without bytes
};
