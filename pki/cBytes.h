// cBytes: the library's owned byte buffer, with the hexadecimal and Base64 decoders.
//
// `data` holds `len` bytes followed by two zero bytes (null and 0 when empty).
// Every (re)allocation makes a fresh zero-filled buffer of the count plus 2
// (pkiBuffer.h, shared with cChars). The operations report by their result; a
// constructor or a copy, which has none, throws std::bad_alloc when memory is
// short for its buffer, leaving the target of an assignment unchanged (a
// count out of range still gives an empty buffer).
#pragma once

class cBytes {
 public:
  unsigned char* data = nullptr;
  int len = 0;

  cBytes() = default;
  explicit cBytes(int count);
  cBytes(const void* bytes, int count);
  cBytes(const cBytes& other);
  cBytes(cBytes&& other) noexcept;
  cBytes& operator=(const cBytes& other);
  cBytes& operator=(cBytes&& other) noexcept;
  virtual ~cBytes();

  void bytesFree();
  void bytesZero();                             // zero-fills the bytes and the two extra ones
  bool bytesInit(int n);                        // n zero bytes; n <= 0: false, empty
  bool bytesAppend(const void* bytes, int n);   // null or n <= 0: false, unchanged
  bool reverseBytes(const void* bytes, int n);  // bytesInit(n), then the n bytes in reverse order

  bool operator==(const cBytes& other) const;  // other has bytes, same len, same bytes
  bool operator!=(const cBytes& other) const { return !(*this == other); }

  bool hexDecode(const char* text);     // pairs of hex digits, case ignored
  static int b64Pos(char c);            // position in the Base64 alphabet, 65 when absent
  bool base64Decode(const char* text);  // plain or PEM-armoured Base64
};
