// cProperty: reader of the library's properties file, and `globalProperty`
// (the verifier's table).
//
// Lines "key = value" separated by LF, at most 511 bytes each; "#" or ";" as
// the first byte makes a comment; key and value are trimmed of spaces and
// control bytes at both ends; the later of two equal keys wins. The values of
// PSWD.license, PSWD.authKey, PFX.pswd and PFX.pswdB64 are never logged.
#pragma once

#include <map>
#include <string>

class cProperty {
 public:
  cProperty();
  virtual ~cProperty();

  // Reads the file once: a loaded table keeps its first file's entries.
  bool loadFromFile(const char* path);
  // The same, then names the log file from the values of the two keys.
  bool loadFromFile(const char* path, const char* logPathKey, const char* logFileKey);
  bool parse(const char* text);  // replaces the entries; true with at least one

  bool hasProperty(const char* key) const;
  std::string getProperty(const char* key) const;  // "" when absent
  int getPropertyInt(const char* key) const;       // -1 when absent or not a 32-bit number
  bool getPropertyBool(const char* key) const;     // value equals "TRUE" ignoring case
  void initLogger(const char* pathKey, const char* fileKey) const;
  void propertyFree();

  bool isLoaded() const { return loaded; }
  const std::string& getWorkingDir() const { return workingDir; }
  const std::map<std::string, std::string>& getEntries() const { return entries; }

  static std::string trim(const std::string& text);
  static bool isSecretKey(const std::string& key);  // a key whose value is never logged

  static const int kMaxLineBytes = 511;

 private:
  std::map<std::string, std::string> entries;
  std::string workingDir;
  bool loaded;
};

extern cProperty globalProperty;
