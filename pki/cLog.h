// cLog: the signing library's daily file logger, and the process-wide `_logger`.
//
// A line is "<prefix><content>\r\n" with the prefix
// "%04d/%02d/%02d %02d:%02d:%02d.%03d (PID=%d) %5s " (local time, level name).
// Lines go to "<LOG.path>/<LOG.file>.YYYYMMDD" (local date of the line) once
// setLogFile named the file; before that they are held in memory and written
// ahead of the first file line, or to standard output when the process ends.
// The held lines keep at most kHeldLimit bytes: later lines are dropped and
// counted, and the flush ends with one WARN line "<n> held log lines dropped".
//
// The logLevel() forms write unconditionally; callers check the level first,
// or use the checked helpers debug()/info()/param()/warn()/error():
//     _logger.error("Open file", path);          // name/value form
//     _logger.debug("end X() return", code);     // int form 0x%08X(%d)
//     _logger.debug("end X() return", ok);       // bool form
//     _logger.dump(LOG_DEBUG, "name", bytes, n); // hex dump form
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

enum LOG_LEVEL : int {
  LOG_ALL = 0,
  LOG_DEBUG = 10,
  LOG_INFO = 20,
  LOG_PARAM = 20,  // PARAM lines are admitted like INFO lines
  LOG_WARN = 30,
  LOG_ERROR = 40,
  LOG_OFF = 100,
};

class cLog {
 public:
  cLog();
  virtual ~cLog();  // writes the held lines to standard output
  cLog(const cLog&) = delete;
  cLog& operator=(const cLog&) = delete;

  int getLogLevel() const { return level.load(std::memory_order_relaxed); }
  bool admits(int lineLevel) const { return getLogLevel() <= lineLevel; }
  bool isFileSet() const;

  void setLogLevel(const char* levelName);  // "DEBUG", "INFO", "WARN", "ERROR", "OFF", any case
  void setLogLevel(LOG_LEVEL value);
  bool setLogFile(const char* folder, const char* file);  // names the file once per process

  // Unconditional writes; a null text is written as "".
  void logLevel(const char* levelName, const char* message);
  void logLevel(const char* levelName, const char* name, const char* value);
  void logLevel(const char* levelName, const char* name, const std::string& value);
  void logLevel(const char* levelName, const char* name, int value);
  void logLevel(const char* levelName, const char* name, bool value);
  void logLevel(const char* levelName, const char* name, const void* bytes, int count);

  // Checked helpers: write when the level admits the line.
  template <class... A>
  void debug(const A&... a) {
    if (admits(LOG_DEBUG)) logLevel("DEBUG", a...);
  }
  template <class... A>
  void info(const A&... a) {
    if (admits(LOG_INFO)) logLevel("INFO", a...);
  }
  template <class... A>
  void param(const A&... a) {
    if (admits(LOG_PARAM)) logLevel("PARAM", a...);
  }
  template <class... A>
  void warn(const A&... a) {
    if (admits(LOG_WARN)) logLevel("WARN", a...);
  }
  template <class... A>
  void error(const A&... a) {
    if (admits(LOG_ERROR)) logLevel("ERROR", a...);
  }
  void dump(int lineLevel, const char* name, const void* bytes, int count);

  // Writes the held lines to `file` (standard output when null), then drops the
  // held buffer for good.
  void flush(FILE* file);

  static bool insensitiveStringCompare(const char* a, const char* b);

  static constexpr size_t kHeldLimit = 1u << 20;  // bytes of held text, 1 MiB

 private:
  enum Form { kMessage, kNameValue, kDump };
  void write(const char* levelName, Form form, const char* name, const char* value,
             const unsigned char* bytes, int count);
  void flushLocked(FILE* file);
  bool holdLocked(const std::string& text);

  // Members keep no destructor of consequence: a line logged by a thread that
  // is still running while the process ends finds a usable object. The held
  // text is released by the flush of the destructor, and no line touches it
  // once `holding` is false.
  std::atomic<int> level;
  bool fileSet;
  bool holding;  // lines are held until the first flush
  std::string heldLines;
  unsigned long heldDropped;  // lines that found the held text full
  char basePath[4096];        // LOG.path "/" LOG.file, "" until named
  size_t folderLength;        // the length of LOG.path in basePath
  mutable std::recursive_mutex lock;
};

extern cLog _logger;
