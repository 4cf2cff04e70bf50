#include "cBytes.h"

#include <cstring>
#include <new>
#include <utility>

#include "cChars.h"
#include "cLog.h"
#include "pkiBuffer.h"

namespace {

using Storage = pki::OwnedBuffer<unsigned char>;

Storage storage(cBytes& b) { return Storage(b.data, b.len); }

int hexValue(unsigned char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
  if (c <= '9') return c - '0';
  return c - 'A' + 10;
}

bool isBase64Space(char c) { return c == '\r' || c == '\n' || c == ' '; }

// The Base64 of `text`, from `body` to `end`: the whole text, or what lies
// between its PEM header and footer lines when it holds "-----". False, after
// its ERROR line, when the armour is not closed.
bool base64Body(const char* text, const char*& body, const char*& end) {
  body = text;
  end = text + std::strlen(text);
  if (!std::strstr(text, "-----")) return true;
  const char* p = text;
  while (*p == '-') ++p;
  const char* header = std::strstr(p, "-----");
  if (!header) {
    _logger.error("cBytes::base64Decode() ----- BEGIN 不對稱");
    return false;
  }
  p = header;
  while (*p == '-' || *p == '\r' || *p == '\n') ++p;
  const char* footer = std::strstr(p, "-----");
  if (!footer) {
    _logger.error("cBytes::base64Decode() ----- END 不對稱");
    return false;
  }
  body = p;
  end = footer;
  return true;
}

// The characters of the body other than CR, LF and space.
size_t base64Digits(const char* body, const char* end) {
  size_t digits = 0;
  for (const char* p = body; p < end; ++p) {
    if (!isBase64Space(*p)) ++digits;
  }
  return digits;
}

// The bytes of one group of four values (64: padding) into `out`; how many.
int decodeGroup(const int (&group)[4], unsigned char* out) {
  const int a = group[0], b = group[1], c = group[2], d = group[3];
  int produced = 0;
  out[produced++] = static_cast<unsigned char>((4 * a + (b / 16 % 4)) % 256);
  if (c != 64) {
    out[produced++] = static_cast<unsigned char>((16 * b + (c / 4 % 16)) % 256);
    if (d != 64) out[produced++] = static_cast<unsigned char>((64 * c + d % 64) % 256);
  }
  return produced;
}

// Decodes the body into `out`, which has room for three bytes per group of
// four digits, a short last group padded; the number of bytes made. A
// character outside the alphabet counts as 65, and decoding goes on after a
// padded group.
size_t decodeBase64(const char* body, const char* end, unsigned char* out) {
  size_t produced = 0;
  int group[4];
  int filled = 0;
  for (const char* p = body; p < end; ++p) {
    if (isBase64Space(*p)) continue;
    group[filled++] = cBytes::b64Pos(*p);
    if (filled == 4) {
      produced += decodeGroup(group, out + produced);
      filled = 0;
    }
  }
  if (filled > 0) {
    while (filled < 4) group[filled++] = 64;
    produced += decodeGroup(group, out + produced);
  }
  return produced;
}

}  // namespace

cBytes::cBytes(int count) {
  if (!bytesInit(count) && Storage::fits(count)) throw std::bad_alloc();
}

cBytes::cBytes(const void* bytes, int count) : cBytes(count) {
  if (data && bytes) std::memcpy(data, bytes, count);
}

cBytes::cBytes(const cBytes& other) { *this = other; }

cBytes::cBytes(cBytes&& other) noexcept { *this = std::move(other); }

cBytes& cBytes::operator=(const cBytes& other) {
  if (this != &other && !storage(*this).copy(other.data, other.len)) throw std::bad_alloc();
  return *this;
}

cBytes& cBytes::operator=(cBytes&& other) noexcept {
  storage(*this).take(other.data, other.len);
  return *this;
}

cBytes::~cBytes() { bytesFree(); }

void cBytes::bytesFree() { storage(*this).release(); }

void cBytes::bytesZero() { storage(*this).zero(); }

bool cBytes::bytesInit(int n) { return storage(*this).init(n); }

bool cBytes::bytesAppend(const void* bytes, int n) {
  if (!bytes || n <= 0) return false;
  return storage(*this).append(bytes, n);
}

bool cBytes::reverseBytes(const void* bytes, int n) {
  // The buffer is made first: without bytes it keeps n zero bytes. `bytes`
  // may point into the old buffer, which goes only once the new one is filled.
  unsigned char* fresh = Storage::zeroed(n);
  const unsigned char* from = static_cast<const unsigned char*>(bytes);
  if (fresh && from) {
    for (int i = 0; i < n; ++i) fresh[i] = from[n - 1 - i];
  }
  storage(*this).replace(fresh, n);
  return fresh && from;
}

bool cBytes::operator==(const cBytes& other) const {
  return Storage::same(data, len, other.data, other.len);
}

bool cBytes::hexDecode(const char* text) {
  bytesFree();
  if (!text || !*text) return false;
  size_t n = std::strlen(text);
  if (n % 2 != 0 || n / 2 > static_cast<size_t>(pki::kMaxBufferLen)) return false;
  if (!bytesInit(static_cast<int>(n / 2))) return false;
  const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
  for (int i = 0; i < len; ++i) {
    data[i] = static_cast<unsigned char>(16 * hexValue(t[2 * i]) + hexValue(t[2 * i + 1]));
  }
  return true;
}

int cBytes::b64Pos(char c) { return cChars::b64Pos(c); }

bool cBytes::base64Decode(const char* text) {
  bytesFree();
  if (!text || !*text) return false;
  const char* body = nullptr;
  const char* end = nullptr;
  if (!base64Body(text, body, end)) return false;
  const size_t maxOut = (base64Digits(body, end) + 3) / 4 * 3;
  if (maxOut == 0 || maxOut > static_cast<size_t>(pki::kMaxBufferLen)) return false;
  if (!bytesInit(static_cast<int>(maxOut))) return false;
  // The buffer keeps its room: the bytes past the decoded ones stay zero.
  len = static_cast<int>(decodeBase64(body, end, data));
  if (len == 0) bytesFree();
  return len > 0;
}
