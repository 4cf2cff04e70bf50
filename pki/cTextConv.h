// cTextConv: conversion of bytes from one text encoding to another with iconv,
// owning its conversion handle; and the conversions the signer (UTF-8 to the
// signed encoding) and the verifier (signed content to UTF-8) make with it.
#pragma once

#include <cstddef>

#include <iconv.h>

class cBytes;

class cTextConv {
 public:
  // Opens the conversion from encoding `from` to encoding `to`; ok() tells
  // whether it opened (a null or unknown encoding does not).
  cTextConv(const char* from, const char* to);
  ~cTextConv();
  cTextConv(const cTextConv&) = delete;
  cTextConv& operator=(const cTextConv&) = delete;

  bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }

  // Converts `len` bytes into `out` (emptied first), flushing any shift state
  // of the target encoding. False when the conversion is not open, the input
  // is not valid in the source encoding or produces nothing.
  bool convert(const void* input, size_t len, cBytes* out);

 private:
  iconv_t cd;
};

// Converts `len` bytes from encoding `from` to encoding `to` into `out`
// (emptied first). False when an encoding is null or unknown, the input is not
// valid in `from` or produces nothing.
bool convertEncoding(const void* input, size_t len, const char* from, const char* to, cBytes* out);

// Converts a NUL-terminated UTF-8 text to `encoding`. False, with `out`
// untouched, for a null or empty text or a null `out`; false (and `out`
// emptied) when the conversion fails or produces nothing.
bool convertUniCodeStringToAny(const char* text, const char* encoding, cBytes* out);

// Converts `input` from the encoding `fromCode` to UTF-8 into `output`. False,
// with `output` untouched, for a null or empty input or a null `output`.
bool convertAnyToUniCodeString(const cBytes* input, const char* fromCode, cBytes* output);
