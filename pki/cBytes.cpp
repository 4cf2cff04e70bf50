#include "cBytes.h"

#include <cstdlib>
#include <cstring>

#include "cChars.h"
#include "cLog.h"
#include "pkiBuffer.h"

namespace {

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

cBytes::cBytes(int count) { bytesInit(count); }

cBytes::cBytes(const void* bytes, int count) {
  if (bytesInit(count) && bytes) std::memcpy(data, bytes, count);
}

cBytes::cBytes(const cBytes& other) { *this = other; }

cBytes::cBytes(cBytes&& other) noexcept : data(other.data), len(other.len) {
  other.data = nullptr;
  other.len = 0;
}

cBytes& cBytes::operator=(const cBytes& other) {
  if (this == &other) return *this;
  // Copy first: `other` may live inside this buffer's owner.
  void* fresh = other.data ? pki::joinedBuffer(other.data, other.len, nullptr, 0) : nullptr;
  bytesFree();
  if (fresh) {
    data = static_cast<unsigned char*>(fresh);
    len = other.len;
  }
  return *this;
}

cBytes& cBytes::operator=(cBytes&& other) noexcept {
  if (this != &other) {
    bytesFree();
    data = other.data;
    len = other.len;
    other.data = nullptr;
    other.len = 0;
  }
  return *this;
}

cBytes::~cBytes() { bytesFree(); }

void cBytes::bytesFree() {
  std::free(data);
  data = nullptr;
  len = 0;
}

void cBytes::bytesZero() {
  if (data) std::memset(data, 0, len + 2);
}

bool cBytes::bytesInit(int n) {
  bytesFree();
  data = static_cast<unsigned char*>(pki::zeroedBuffer(n));
  if (!data) return false;
  len = n;
  return true;
}

bool cBytes::bytesAppend(const void* bytes, int n) {
  if (!bytes || n <= 0) return false;
  void* fresh = pki::joinedBuffer(data, data ? len : 0, bytes, n);
  if (!fresh) return false;
  const int total = (data ? len : 0) + n;
  std::free(data);
  data = static_cast<unsigned char*>(fresh);
  len = total;
  return true;
}

bool cBytes::reverseBytes(const void* bytes, int n) {
  // The buffer is made first: without bytes it keeps n zero bytes.
  cBytes copy(bytes, bytes ? n : 0);  // `bytes` may point into this buffer
  if (!bytesInit(n) || !bytes || !copy.data) return false;
  for (int i = 0; i < n; ++i) data[i] = copy.data[n - 1 - i];
  return true;
}

bool cBytes::operator==(const cBytes& other) const {
  if (!other.data || other.len != len || !data) return false;
  return std::memcmp(data, other.data, len) == 0;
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
