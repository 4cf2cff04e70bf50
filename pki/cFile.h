// cFile: a cBytes that loads and saves files, makes folders and digests its bytes.
#pragma once

#include <string>
#include <sys/types.h>

#include "cBytes.h"

class cFile : public cBytes {
 public:
  using cBytes::cBytes;

  static bool checkFileExist(const char* path);     // non-empty path that opens for reading
  bool loadFromFile(const char* path);              // the whole file as this object's bytes
  bool saveToFile(const char* path) const;          // this object's bytes to a new or truncated file
  static bool deleteFile(const char* path);
  static bool createFolder(const char* path, mode_t mode);  // every folder of the path exists

  std::string getSHA1() const;                      // 40 upper-case hex digits, "" without bytes
  std::string getSHA256() const;                    // 64 upper-case hex digits, "" without bytes
};
