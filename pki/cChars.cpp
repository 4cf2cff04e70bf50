/*
 * Keeps a char buffer in the public data and len fields and writes hexadecimal or Base64 text into
 * it. Constructors, assignments, append and release go through storage(), which applies the shared
 * buffer code to those two fields. The encoders size the buffer with charsInit() and then fill
 * data in place.
 */
#include "cChars.h"

#include <cstring>
#include <new>
#include <utility>

#include "pkiBuffer.h"

namespace {

using Storage = pki::OwnedBuffer<char>;

// Made afresh for each operation and bound to the object's own fields: hexEncode() relies on data
// being the new buffer as soon as charsInit() returns.
Storage storage(cChars& c) { return Storage(c.data, c.len); }

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
const char kHex[] = "0123456789ABCDEF";
// Most bytes whose hexadecimal text fits a buffer.
constexpr int kMaxHexBytes = 0x3FFFFFFE;

// Shifts ASCII a to z only, so bytes of UTF-8 text stay as they are and the locale plays no part.
unsigned char upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }
}  // namespace

cChars::cChars(const char* text) {
  const size_t n = text ? std::strlen(text) : 0;
  // A text too long for a buffer leaves the object empty; only a failed allocation throws.
  if (!Storage::fits(static_cast<long long>(n))) return;
  if (!storage(*this).copy(text, static_cast<int>(n))) throw std::bad_alloc();
}

cChars::cChars(const cChars& other) { *this = other; }

cChars::cChars(cChars&& other) noexcept { *this = std::move(other); }

cChars& cChars::operator=(const cChars& other) {
  if (this != &other && !storage(*this).copy(other.data, other.len)) throw std::bad_alloc();
  return *this;
}

cChars& cChars::operator=(cChars&& other) noexcept {
  storage(*this).take(other.data, other.len);
  return *this;
}

cChars::~cChars() { charsFree(); }

void cChars::charsFree() { storage(*this).release(); }

bool cChars::charsInit(int n) { return storage(*this).init(n); }

bool cChars::charsAppend(const char* text) {
  if (!text || !*text) return false;
  const size_t add = std::strlen(text);
  if (!Storage::fits(static_cast<long long>(add))) return false;
  return storage(*this).append(text, static_cast<long long>(add));
}

bool cChars::operator==(const cChars& other) const {
  return Storage::same(data, len, other.data, other.len);
}

bool cChars::hexEncode(const void* bytes, int n) {
  // The limit keeps 2 * n within int: 2 * 0x3FFFFFFE is 0x7FFFFFFC. A refusal here leaves the old
  // text in place, whereas base64Encode() drops it first.
  if (!bytes || n <= 0 || n > kMaxHexBytes) return false;
  if (!charsInit(2 * n)) return false;
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  for (int i = 0; i < n; ++i) {
    // High nibble first: 0x3A becomes '3', then 'A'.
    data[2 * i] = kHex[b[i] >> 4];
    data[2 * i + 1] = kHex[b[i] & 0x0F];
  }
  return true;
}

std::string cChars::hexText(const void* bytes, int n) {
  cChars hex;
  // Bytes that could be encoded but found no memory: as the text's own string would.
  if (!hex.hexEncode(bytes, n) && bytes && n > 0 && n <= kMaxHexBytes) throw std::bad_alloc();
  return hex.c_str();
}

bool cChars::base64Encode(const void* bytes, int n) {
  // The old text goes before bytes is read, so bytes must not point into this object's own buffer.
  charsFree();
  if (!bytes || n == 0) return false;
  if (n < 0) return true;  // nothing to encode: an empty text
  // Four characters per started group of three bytes, computed in long long so that a large n
  // cannot overflow: 4 bytes give 4 * (6 / 3) = 8.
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
  // One byte left over gives two characters and two pads: 0x4D yields indexes 19 and 16, so
  // "TQ==".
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
  // 65 means outside the alphabet; 'A' gives 0, '/' 63 and the pad '=' 64.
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
