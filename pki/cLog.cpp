/*
 * Formats log lines and appends each to a dated file, or keeps it in memory while no file is
 * named. The logLevel() forms and dump() all end in write(), which builds the line and passes it
 * to the file or to holdLocked(). The first line that reaches an opened file sends the held text
 * ahead of it through flushLocked(), which ends holding for good. The recursive lock guards the
 * path and the held text, so setLogLevel() can log while it owns the lock.
 */
#include "cLog.h"

#include <unistd.h>
#include <cstring>
#include <new>

#include "cChars.h"
#include "cClock.h"
#include "cFile.h"
#include "pkiInitOrder.h"

cLog _logger PKI_INIT_ORDER(PKI_INIT_LOGGER);

namespace {

const char* orEmpty(const char* s) { return s ? s : ""; }

// The line prefix for the local time `now` and the level name.
void formatPrefix(char (&out)[96], const struct tm& now, int millis, const char* levelName) {
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024/01. A four-letter level
  // such as INFO gets one leading space from %5s.
  std::snprintf(out, sizeof out, "%04d/%02d/%02d %02d:%02d:%02d.%03d (PID=%d) %5s ",
                now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min,
                now.tm_sec, millis, static_cast<int>(getpid()), orEmpty(levelName));
}

// Each row covers 16 bytes: a count of 20 gives a full row at offset 0 and one of 4 bytes at
// offset 0x10.
void appendDumpRows(std::string& out, const unsigned char* bytes, int count, bool padChars) {
  char buf[32];
  for (int off = 0; off < count; off += 16) {
    int n = count - off < 16 ? count - off : 16;
    std::snprintf(buf, sizeof buf, " 0x%08x -", off);
    out += buf;
    for (int i = 0; i < n; ++i) {
      std::snprintf(buf, sizeof buf, " %02x", bytes[off + i]);
      out += buf;
    }
    // Three blanks stand for each absent " xx", so the text column of a short last row lines up
    // with the others.
    for (int i = n; i < 16; ++i) out += "   ";
    out += " : ";
    for (int i = 0; i < n; ++i) {
      unsigned char c = bytes[off + i];
      // Bytes outside printable ASCII become dots, so a CR or LF in the data cannot break the row.
      out += (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
    }
    if (padChars) out.append(static_cast<size_t>(16 - n), ' ');
    out += "\r\n";
  }
}

}  // namespace

// Level 0 admits lines of every named level until setLogLevel() is called.
cLog::cLog()
    : level(0), fileSet(false), holding(true), heldDropped(0), basePath{}, folderLength(0) {}

cLog::~cLog() { flush(nullptr); }

bool cLog::isFileSet() const {
  std::lock_guard<std::recursive_mutex> g(lock);
  return fileSet;
}

bool cLog::insensitiveStringCompare(const char* a, const char* b) {
  return cChars::insensitiveStringCompare(a, b);
}

void cLog::setLogLevel(const char* levelName) {
  // A null, empty or unknown name leaves the level as it was.
  if (!levelName || !*levelName) return;
  std::lock_guard<std::recursive_mutex> g(lock);
  if (insensitiveStringCompare(levelName, "DEBUG")) {
    level = LOG_DEBUG;
    logLevel("INFO", "重設 LOG Level = DEBUG");
  } else if (insensitiveStringCompare(levelName, "INFO")) {
    level = LOG_INFO;
    logLevel("INFO", "重設 LOG Level = INFO");
  } else if (insensitiveStringCompare(levelName, "WARN")) {
    level = LOG_WARN;
  } else if (insensitiveStringCompare(levelName, "ERROR")) {
    level = LOG_ERROR;
  } else if (insensitiveStringCompare(levelName, "OFF")) {
    level = LOG_OFF;
  }
}

void cLog::setLogLevel(LOG_LEVEL value) {
  std::lock_guard<std::recursive_mutex> g(lock);
  level = value;
  if (value <= LOG_INFO) logLevel("INFO", "重設 LOG Level", static_cast<int>(value));
}

bool cLog::setLogFile(const char* folder, const char* file) {
  std::lock_guard<std::recursive_mutex> g(lock);
  // The first name that succeeds stays: later calls return false and change nothing.
  if (fileSet || !folder || !*folder || !file || !*file) return false;
  size_t need = std::strlen(folder) + 1 + std::strlen(file) + 1;
  if (need + 16 > sizeof basePath) return false;
  // The folder is made before basePath is filled, so a failure here leaves lines held and lets a
  // later call try again.
  if (!cFile::createFolder(folder, 0755)) return false;
  std::snprintf(basePath, sizeof basePath, "%s/%s", folder, file);
  folderLength = std::strlen(folder);
  fileSet = true;
  return true;
}

void cLog::logLevel(const char* levelName, const char* message) {
  write(levelName, kMessage, message, nullptr, nullptr, 0);
}

void cLog::logLevel(const char* levelName, const char* name, const char* value) {
  write(levelName, kNameValue, name, value, nullptr, 0);
}

void cLog::logLevel(const char* levelName, const char* name, const std::string& value) {
  write(levelName, kNameValue, name, value.c_str(), nullptr, 0);
}

void cLog::logLevel(const char* levelName, const char* name, int value) {
  char buf[40];
  // The value shows as bits and as a signed number: -1 gives 0xFFFFFFFF(-1).
  std::snprintf(buf, sizeof buf, "0x%08X(%d)", static_cast<unsigned>(value), value);
  write(levelName, kNameValue, name, buf, nullptr, 0);
}

void cLog::logLevel(const char* levelName, const char* name, bool value) {
  write(levelName, kNameValue, name, value ? "true" : "false", nullptr, 0);
}

void cLog::logLevel(const char* levelName, const char* name, const void* bytes, int count) {
  write(levelName, kDump, name, nullptr, static_cast<const unsigned char*>(bytes), count);
}

void cLog::dump(int lineLevel, const char* name, const void* bytes, int count) {
  if (!admits(lineLevel)) return;
  // In-between levels take the name of the nearest lower step: 35 is written as WARN.
  const char* levelName = lineLevel >= LOG_ERROR  ? "ERROR"
                          : lineLevel >= LOG_WARN ? "WARN"
                          : lineLevel >= LOG_INFO ? "INFO"
                                                  : "DEBUG";
  logLevel(levelName, name, bytes, count);
}

void cLog::write(const char* levelName, Form form, const char* name, const char* value,
                 const unsigned char* bytes, int count) {
  std::lock_guard<std::recursive_mutex> g(lock);
  const bool toFile = basePath[0] != '\0';
  if (!toFile && !holding) return;  // held lines already written out: nowhere to go

  int millis = 0;
  // One time serves both the prefix and the file's date, so a line logged around midnight lands in
  // the file of the day it shows.
  struct tm now = cClock::localNow(&millis);
  char prefix[96];
  formatPrefix(prefix, now, millis, levelName);

  std::string line(prefix);
  line += orEmpty(name);
  if (form == kNameValue) {
    line += " = ";
    line += orEmpty(value);
  } else if (form == kDump) {
    char head[64];
    std::snprintf(head, sizeof head, "(len=%d, 0x%X) = \r\n", count, static_cast<unsigned>(count));
    line += head;
    // Null bytes or a count of zero or less leave just the heading with the length.
    if (bytes && count > 0) appendDumpRows(line, bytes, count, !toFile);
  }
  line += "\r\n";

  if (toFile) {
    char date[48];
    std::snprintf(date, sizeof date, ".%04d%02d%02d", now.tm_year + 1900, now.tm_mon + 1,
                  now.tm_mday);
    const std::string folderPath(basePath, folderLength);
    std::string fileName(basePath + folderLength + 1);
    fileName += date;
    // A planted link or FIFO in a shared folder is refused like a file that
    // cannot be opened, and so is a link or another user's folder in place of
    // the folder; a new file is readable by its owner only.
    const int folderFd = cFile::openFolder(folderPath.c_str());
    // Returning before flushLocked() keeps any held lines for a later line that does open the
    // file.
    if (folderFd < 0) return;  // the line is lost
    const int fd = cFile::openForAppending(folderFd, fileName.c_str());
    close(folderFd);
    if (fd < 0) return;  // the line is lost
    // On success the stream owns the descriptor and fclose() closes it; on failure it must be
    // closed here.
    FILE* f = fdopen(fd, "a");
    if (!f) {
      close(fd);
      return;
    }
    // Must come before the new line to keep the order of time; it does nothing once holding has
    // ended.
    flushLocked(f);
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  } else {
    holdLocked(line);
  }
}

bool cLog::holdLocked(const std::string& text) {
  // The held text, with the zero the string keeps after it, stays within kHeldLimit.
  const size_t need = heldLines.size() + text.size() + 1;
  if (need > kHeldLimit) {
    ++heldDropped;
    return false;
  }
  try {
    // capacity() leaves out the closing zero that need counts, hence the 1.
    if (need > heldLines.capacity() + 1) {
      // Blocks of 256 bytes, doubled as needed, the largest kHeldLimit (a power of
      // two): each reserve asks for more than twice the old capacity, which the
      // string takes as asked rather than rounding it up.
      size_t block = 256;
      while (block < need) block *= 2;
      // With 200 bytes held and 100 to add, need is 301, block becomes 512 and 511 is reserved.
      heldLines.reserve(block - 1);
    }
    heldLines += text;
  } catch (const std::bad_alloc&) {
    // Running out of memory costs this line, which is counted, and does not throw into the code
    // that logs.
    ++heldDropped;
    return false;
  }
  return true;
}

void cLog::flush(FILE* file) {
  std::lock_guard<std::recursive_mutex> g(lock);
  flushLocked(file);
}

// The caller holds the lock.
void cLog::flushLocked(FILE* file) {
  if (!holding) return;
  FILE* out = file ? file : stdout;
  if (!heldLines.empty()) std::fwrite(heldLines.data(), 1, heldLines.size(), out);
  if (heldDropped > 0) {
    // Written whatever the level: it accounts for lines that were admitted.
    int millis = 0;
    struct tm now = cClock::localNow(&millis);
    char prefix[96];
    formatPrefix(prefix, now, millis, "WARN");
    std::fprintf(out, "%s%lu held log lines dropped\r\n", prefix, heldDropped);
  }
  if (!heldLines.empty() || heldDropped > 0) std::fflush(out);
  // Swapping with an empty temporary gives the memory back, where clear() may keep the capacity.
  std::string().swap(heldLines);
  // Nothing sets this to true again, so from here write() discards lines while no file is named.
  holding = false;
  heldDropped = 0;
}
