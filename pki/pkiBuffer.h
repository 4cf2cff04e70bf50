// The storage of the library's owned buffers, shared by cBytes and cChars:
// `len` bytes followed by two zero bytes in one block (null and 0 when
// empty). Every (re)allocation makes a fresh zero-filled block of the count
// plus 2 and frees the old one. Blocks come from operator new[] (nothrow) and
// go back through delete[], here alone. And the texts the signer and the
// verifier hand out.
#pragma once

#include <cstring>
#include <memory>
#include <new>

namespace pki {

// Longest content of an owned buffer: with its two zero bytes the size still
// fits an int.
constexpr long long kMaxBufferLen = 0x7FFFFFFD;

// The (data, len) pair of a cBytes or a cChars: every change of their
// storage goes through here. T is char or unsigned char.
template <class T>
class OwnedBuffer {
  static_assert(sizeof(T) == 1, "a buffer of bytes");

 public:
  OwnedBuffer(T*& data_, int& len_) : data(data_), len(len_) {}

  // Whether a buffer of n bytes may be made: n in 1..kMaxBufferLen.
  static bool fits(long long n) { return n > 0 && n <= kMaxBufferLen; }

  // A block of n zero bytes and the two extra ones; null when n does not fit
  // or memory is short.
  static T* zeroed(long long n) {
    if (!fits(n)) return nullptr;
    return new (std::nothrow) T[static_cast<size_t>(n) + 2]();
  }

  // A fresh block holding `head` (headLen bytes, may be null when 0) then
  // `tail` (tailLen bytes, may be null when 0) and the two zero bytes; null
  // as zeroed().
  static T* joined(const void* head, long long headLen, const void* tail, long long tailLen) {
    if (headLen < 0 || tailLen < 0) return nullptr;
    T* fresh = zeroed(headLen + tailLen);
    if (!fresh) return nullptr;
    if (headLen > 0) std::memcpy(fresh, head, static_cast<size_t>(headLen));
    if (tailLen > 0) std::memcpy(fresh + headLen, tail, static_cast<size_t>(tailLen));
    return fresh;
  }

  // Frees the old block and holds `fresh` (of n bytes; null: empty).
  void replace(T* fresh, long long n) noexcept {
    delete[] data;
    data = fresh;
    len = fresh ? static_cast<int>(n) : 0;
  }

  void release() noexcept { replace(nullptr, 0); }

  // n zero bytes; n <= 0, too long or memory short: false, empty.
  bool init(long long n) {
    release();
    replace(zeroed(n), n);
    return data != nullptr;
  }

  // The old bytes followed by n new ones; false, unchanged, when memory is
  // short or the whole would be too long.
  bool append(const void* bytes, long long n) {
    const long long old = data ? len : 0;
    T* fresh = joined(data, old, bytes, n);
    if (!fresh) return false;
    replace(fresh, old + n);
    return true;
  }

  // A copy of `from`'s n bytes (`from` may lie in this buffer's owner): an
  // empty `from` empties this one; false, this buffer unchanged, when the
  // copy cannot be made.
  bool copy(const T* from, int n) {
    if (!from || n <= 0) {
      release();
      return true;
    }
    T* fresh = joined(from, n, nullptr, 0);
    if (!fresh) return false;
    replace(fresh, n);
    return true;
  }

  // Takes over `from`'s block, leaving it empty.
  void take(T*& from, int& fromLen) noexcept {
    if (&from == &data) return;
    replace(from, fromLen);
    from = nullptr;
    fromLen = 0;
  }

  // Both have bytes, the same length and the same bytes.
  static bool same(const T* a, int aLen, const T* b, int bLen) {
    if (!a || !b || aLen != bLen) return false;
    return std::memcmp(a, b, static_cast<size_t>(aLen)) == 0;
  }

  // Zero-fills the bytes and the two extra ones.
  void zero() noexcept {
    if (data) std::memset(data, 0, static_cast<size_t>(len) + 2);
  }

 private:
  T*& data;
  int& len;
};

// A text handed out to callers: the `len` bytes of `text` followed by 5 zero
// bytes, so always NUL-terminated.
inline std::unique_ptr<char[]> newTextResult(const char* text, size_t len) {
  std::unique_ptr<char[]> p(new char[len + 5]());
  if (len > 0) std::memcpy(p.get(), text, len);
  return p;
}

}  // namespace pki
