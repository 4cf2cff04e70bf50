// cChars: the library's owned text buffer, with the hexadecimal and Base64 encoders.
//
// `data` holds `len` characters followed by at least two zero bytes, so it is
// always a NUL-terminated text (null and 0 when empty; c_str() gives "" then).
// Its storage is cBytes's (pkiBuffer.h), and so is its way of reporting: a
// constructor or a copy throws std::bad_alloc when memory is short for its
// buffer, leaving the target of an assignment unchanged.
#pragma once

#include <string>

class cChars {
 public:
  char* data = nullptr;
  int len = 0;

  cChars() = default;
  explicit cChars(const char* text);
  cChars(const cChars& other);
  cChars(cChars&& other) noexcept;
  cChars& operator=(const cChars& other);
  cChars& operator=(cChars&& other) noexcept;
  virtual ~cChars();

  const char* c_str() const { return data ? data : ""; }

  void charsFree();
  bool charsInit(int n);               // n NUL characters; n <= 0: false, empty
  bool charsAppend(const char* text);  // null or empty: false, unchanged

  bool operator==(const cChars& other) const;
  bool operator!=(const cChars& other) const { return !(*this == other); }

  bool hexEncode(const void* bytes, int n);  // "%02X" per byte
  // hexEncode's text, "" for null bytes or n <= 0; std::bad_alloc when
  // memory is short for it.
  static std::string hexText(const void* bytes, int n);
  bool base64Encode(const void* bytes, int n);  // standard alphabet, "=" padding, no line breaks
  static int b64Pos(char c);

  // Both present, same length, equal after upper-casing each byte.
  static bool insensitiveStringCompare(const char* a, const char* b);
};
