/*
 * Parses "key = value" text into a sorted map and answers string, int and bool lookups from it.
 * Loading reads the whole file, passes its text to parse and, in the three-argument form, then
 * points the logger at the file named by two of the entries. Lookups share one helper that treats
 * a null, empty or unknown key as absent. Values pass through a logging filter, so a new secret
 * key has to be added to isSecretKey before its value is ever read.
 */
#include "cProperty.h"

#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cChars.h"
#include "cFile.h"
#include "cLog.h"
#include "pkiInitOrder.h"

cProperty globalProperty PKI_INIT_ORDER(PKI_INIT_PROPERTY);

namespace {

// The argument is unsigned so that bytes from 0x80 up, as in UTF-8 text, are not taken for
// negative values and trimmed.
bool trimmable(unsigned char c) { return c <= 0x20 || c == 0x7F; }

// The result points into the map, so it is valid only until that entry is erased or the table is
// cleared.
const std::string* lookup(const std::map<std::string, std::string>& entries, const char* key) {
  if (!key || !*key) return nullptr;
  auto it = entries.find(key);
  return it == entries.end() ? nullptr : &it->second;
}

// The DEBUG line "<prefix><key> = <value>"; only "<prefix><key>" for a secret key.
template <class T>
void logValue(const char* prefix, const char* key, const T& value) {
  const std::string name = std::string(prefix) + key;
  if (cProperty::isSecretKey(key)) {
    _logger.debug(name.c_str());
  } else {
    _logger.debug(name.c_str(), value);
  }
}

}  // namespace

cProperty::cProperty() : loaded(false) {}

cProperty::~cProperty() = default;

bool cProperty::isSecretKey(const std::string& key) {
  return key == "PSWD.license" || key == "PSWD.authKey" || key == "PFX.pswd" ||
         key == "PFX.pswdB64";
}

std::string cProperty::trim(const std::string& text) {
  // The range [b, e) shrinks from both ends: " a b\r" gives "a b", which also removes the CR of a
  // CRLF line. Text made only of such bytes ends with b == e and gives "".
  size_t b = 0;
  size_t e = text.size();
  while (b < e && trimmable(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && trimmable(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

bool cProperty::loadFromFile(const char* path) {
  // Once loaded, the path is not even looked at, and a different one also returns true.
  if (loaded) {
    _logger.debug("end cProperty::loadFromFile() return", true);
    return true;
  }
  char cwd[1024];
  workingDir = getcwd(cwd, sizeof cwd) ? cwd : "";
  _logger.param("propertyFile", path);

  bool result = false;
  if (!path || !*path) {
    _logger.error("propertyFile ERROR!", path);
  } else {
    if (path[0] != '/') _logger.debug("Current working path", workingDir);
    cFile file;
    if (!file.loadFromFile(path)) {
      _logger.error("loadFromFile()", path);
      loaded = false;
    } else {
      // parse copies what it keeps, so the entries outlive the local file object.
      loaded = parse(reinterpret_cast<const char*>(file.data));
      result = loaded;
    }
  }
  _logger.debug("end cProperty::loadFromFile() return", result);
  return result;
}

bool cProperty::loadFromFile(const char* path, const char* logPathKey, const char* logFileKey) {
  bool result = loadFromFile(path);
  if (result) initLogger(logPathKey, logFileKey);
  return result;
}

bool cProperty::parse(const char* text) {
  // Cleared before the text is checked, so null or empty text also leaves an empty table.
  entries.clear();
  bool result = false;
  if (text && *text) {
    int lineNo = 0;
    const char* p = text;
    while (*p) {
      const char* eol = std::strchr(p, '\n');
      const char* end = eol ? eol : p + std::strlen(p);
      ++lineNo;
      size_t n = static_cast<size_t>(end - p);
      // The length leaves out the LF but counts a CR: 511 bytes are kept, 512 are skipped.
      if (n > static_cast<size_t>(kMaxLineBytes)) {
        // Too long to be one of ours: drop it whole rather than keep a cut value.
        _logger.warn("Skip property line longer than 511 bytes, line", lineNo);
      } else if (n > 0 && p[0] != '#' && p[0] != ';') {
        // The first "=" splits the line, so "k = a=b" gives key "k" and value "a=b". A line
        // without one is ignored.
        const char* eq = static_cast<const char*>(std::memchr(p, '=', n));
        if (eq) {
          std::string key = trim(std::string(p, eq));
          std::string value = trim(std::string(eq + 1, end));
          auto old = entries.find(key);
          if (old != entries.end()) {
            // emplace does not overwrite an existing key, so the old entry must go first for the
            // later line to win.
            entries.erase(old);
            _logger.warn("Erase duplicate MAP Name", key);
          }
          entries.emplace(key, value);
          _logger.debug("Insert MAP Name", key);
          if (!isSecretKey(key)) _logger.debug("Insert MAP Value", value);
        }
      }
      p = eol ? eol + 1 : end;
    }
    // A text with only comments or blank lines counts as a failure, which leaves loadFromFile free
    // to try again.
    result = !entries.empty();
  }
  _logger.debug("properties.size()", static_cast<int>(entries.size()));
  _logger.debug("end cProperty::parse() return", result);
  return result;
}

bool cProperty::hasProperty(const char* key) const {
  _logger.param("name", key);
  if (!lookup(entries, key)) return false;
  _logger.debug("cProperty::hasProperty()", key);
  return true;
}

std::string cProperty::getProperty(const char* key) const {
  const std::string* value = lookup(entries, key);
  if (!value) return "";
  logValue("cProperty::getProperty() : ", key, *value);
  return *value;
}

int cProperty::getPropertyInt(const char* key) const {
  const std::string* value = lookup(entries, key);
  if (!value) return -1;
  // strtoll sets errno only on error, so a value left from an earlier call would make a good
  // number look out of range.
  errno = 0;
  const char* s = value->c_str();
  char* after = nullptr;
  long long n = std::strtoll(s, &after, 10);
  int result = -1;
  // The range test covers values that fit long long but not int: "3000000000" gives -1.
  if (after != s && errno == 0 && n >= INT_MIN && n <= INT_MAX) result = static_cast<int>(n);
  logValue("cProperty::getPropertyInt() : ", key, result);
  return result;
}

bool cProperty::getPropertyBool(const char* key) const {
  const std::string* value = lookup(entries, key);
  if (!value) return false;
  bool result = cChars::insensitiveStringCompare(value->c_str(), "TRUE");
  logValue("cProperty::getProperty() : ", key, result);
  return result;
}

void cProperty::initLogger(const char* pathKey, const char* fileKey) const {
  const std::string* folder = lookup(entries, pathKey);
  const std::string* file = lookup(entries, fileKey);
  // Both entries are needed; with one absent the logger keeps its current setting.
  if (folder && file) _logger.setLogFile(folder->c_str(), file->c_str());
}

void cProperty::propertyFree() { entries.clear(); }
