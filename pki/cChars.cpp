#include "cChars.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "pkiBuffer.h"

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
  // Copy first: `other` may live inside this buffer's owner.
  void* fresh = other.data ? pki::joinedBuffer(other.data, other.len, nullptr, 0) : nullptr;
  charsFree();
  if (fresh) {
    data = static_cast<char*>(fresh);
    len = other.len;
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
  data = static_cast<char*>(pki::zeroedBuffer(n));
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
  const size_t add = std::strlen(text);
  if (add > static_cast<size_t>(pki::kMaxBufferLen)) return false;
  void* fresh = pki::joinedBuffer(data, data ? len : 0, text, static_cast<long long>(add));
  if (!fresh) return false;
  const int total = (data ? len : 0) + static_cast<int>(add);
  std::free(data);
  data = static_cast<char*>(fresh);
  len = total;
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
  if (outLen > pki::kMaxBufferLen) return false;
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
    if (upper(static_cast<unsigned char>(a[i])) != upper(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}
