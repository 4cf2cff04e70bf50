// The storage rule of the library's owned buffers (cBytes, cChars): `len`
// bytes followed by two zero bytes, in one block from calloc, released with
// free. And the texts the signer and the verifier hand out.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>

namespace pki {

// Longest content of an owned buffer: with its two zero bytes the size still
// fits an int.
constexpr long long kMaxBufferLen = 0x7FFFFFFD;

// A block of n zero bytes and the two extra ones; null when n is not in
// 1..kMaxBufferLen or memory is short.
inline void* zeroedBuffer(long long n) {
  if (n <= 0 || n > kMaxBufferLen) return nullptr;
  return std::calloc(static_cast<size_t>(n) + 2, 1);
}

// A fresh block holding `head` (headLen bytes, may be null when 0) then
// `tail` (tailLen bytes, may be null when 0) and the two zero bytes; null as
// zeroedBuffer.
inline void* joinedBuffer(const void* head, long long headLen, const void* tail,
                          long long tailLen) {
  if (headLen < 0 || tailLen < 0) return nullptr;
  unsigned char* fresh = static_cast<unsigned char*>(zeroedBuffer(headLen + tailLen));
  if (!fresh) return nullptr;
  if (headLen > 0) std::memcpy(fresh, head, static_cast<size_t>(headLen));
  if (tailLen > 0) std::memcpy(fresh + headLen, tail, static_cast<size_t>(tailLen));
  return fresh;
}

// A text handed out to callers: the `len` bytes of `text` followed by 5 zero
// bytes, so always NUL-terminated.
inline std::unique_ptr<char[]> newTextResult(const char* text, size_t len) {
  std::unique_ptr<char[]> p(new char[len + 5]());
  if (len > 0) std::memcpy(p.get(), text, len);
  return p;
}

}  // namespace pki
