#include "cChars.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
const char kHex[] = "0123456789ABCDEF";

unsigned char upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }
}  // namespace

cChars::cChars(const char* text) {
  if (text && *text) assign(text, static_cast<int>(std::strlen(text)));
}

cChars::cChars(const cChars& other) { *this = other; }

cChars::cChars(cChars&& other) noexcept : data(other.data), len(other.len) {
  other.data = nullptr;
  other.len = 0;
}

cChars& cChars::operator=(const cChars& other) {
  if (this == &other) return *this;
  if (other.data && other.len > 0) {
    cChars copy;
    if (copy.charsInit(other.len)) std::memcpy(copy.data, other.data, other.len);
    *this = std::move(copy);
  } else {
    charsFree();
  }
  return *this;
}

cChars& cChars::operator=(cChars&& other) noexcept {
  if (this != &other) {
    charsFree();
    data = other.data;
    len = other.len;
    other.data = nullptr;
    other.len = 0;
  }
  return *this;
}

cChars::~cChars() { charsFree(); }

void cChars::charsFree() {
  std::free(data);
  data = nullptr;
  len = 0;
}

bool cChars::charsInit(int n) {
  charsFree();
  if (n <= 0) return false;
  data = static_cast<char*>(std::calloc(static_cast<size_t>(n) + 2, 1));
  if (!data) return false;
  len = n;
  return true;
}

bool cChars::assign(const char* text, int n) {
  if (!charsInit(n)) return false;
  std::memcpy(data, text, n);
  return true;
}

bool cChars::charsAppend(const char* text) {
  if (!text || !*text) return false;
  size_t add = std::strlen(text);
  long long total = static_cast<long long>(len) + static_cast<long long>(add);
  if (total > 0x7FFFFFFD) return false;
  char* fresh = static_cast<char*>(std::calloc(static_cast<size_t>(total) + 2, 1));
  if (!fresh) return false;
  if (data) std::memcpy(fresh, data, len);
  std::memcpy(fresh + len, text, add);
  std::free(data);
  data = fresh;
  len = static_cast<int>(total);
  return true;
}

bool cChars::operator==(const cChars& other) const {
  if (!other.data || other.len != len || !data) return false;
  return std::memcmp(data, other.data, len) == 0;
}

bool cChars::hexEncode(const void* bytes, int n) {
  if (!bytes || n <= 0 || n > 0x3FFFFFFE) return false;
  if (!charsInit(2 * n)) return false;
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  for (int i = 0; i < n; ++i) {
    data[2 * i] = kHex[b[i] >> 4];
    data[2 * i + 1] = kHex[b[i] & 0x0F];
  }
  return true;
}

std::string cChars::hexText(const void* bytes, int n) {
  cChars hex;
  hex.hexEncode(bytes, n);
  return hex.c_str();
}

bool cChars::base64Encode(const void* bytes, int n) {
  charsFree();
  if (!bytes || n == 0) return false;
  if (n < 0) return true;  // nothing to encode: an empty text
  long long outLen = 4LL * ((static_cast<long long>(n) + 2) / 3);
  if (outLen > 0x7FFFFFFD) return false;
  if (!charsInit(static_cast<int>(outLen))) return false;
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  char* o = data;
  int i = 0;
  for (; i + 3 <= n; i += 3) {
    *o++ = kAlphabet[b[i] >> 2];
    *o++ = kAlphabet[((b[i] & 0x03) << 4) | (b[i + 1] >> 4)];
    *o++ = kAlphabet[((b[i + 1] & 0x0F) << 2) | (b[i + 2] >> 6)];
    *o++ = kAlphabet[b[i + 2] & 0x3F];
  }
  if (n - i == 1) {
    *o++ = kAlphabet[b[i] >> 2];
    *o++ = kAlphabet[(b[i] & 0x03) << 4];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    *o++ = kAlphabet[b[i] >> 2];
    *o++ = kAlphabet[((b[i] & 0x03) << 4) | (b[i + 1] >> 4)];
    *o++ = kAlphabet[(b[i + 1] & 0x0F) << 2];
    *o++ = '=';
  }
  return true;
}

int cChars::b64Pos(char c) {
  if (c == '\0') return 65;
  const char* p = std::strchr(kAlphabet, c);
  return p ? static_cast<int>(p - kAlphabet) : 65;
}

bool cChars::insensitiveStringCompare(const char* a, const char* b) {
  if (!a || !b) return false;
  size_t n = std::strlen(a);
  if (std::strlen(b) != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (upper(static_cast<unsigned char>(a[i])) != upper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}
