/*
 * Converts a whole block of text in one iconv call into a work buffer, then copies the result to
 * the caller's cBytes. The free functions check their arguments and open a converter for a single
 * use, so no shift state passes from one text to the next.
 */
#include "cTextConv.h"

#include <cstring>
#include <new>
#include <vector>

#include "cBytes.h"
#include "cLog.h"
#include "pkiBuffer.h"

// iconv_open takes the target first. A null name gives the same -1 as a failed open, so ok()
// covers both.
cTextConv::cTextConv(const char* from, const char* to)
    : cd(from && to ? iconv_open(to, from) : reinterpret_cast<iconv_t>(-1)) {}

cTextConv::~cTextConv() {
  if (ok()) iconv_close(cd);
}

bool cTextConv::convert(const void* input, size_t len, cBytes* out) {
  out->bytesFree();
  if (!ok()) return false;
  std::vector<char> work;
  try {
    // Room for growth: 10 input bytes get 120. Output that needs more makes iconv fail, and
    // convert returns false.
    work.resize(2 * len + 100);
  } catch (const std::bad_alloc&) {
    _logger.error("配置 記憶體 失敗");
    return false;
  }
  char* in = const_cast<char*>(static_cast<const char*>(input));
  size_t inLeft = len;
  char* o = work.data();
  size_t outLeft = work.size();
  if (iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<size_t>(-1)) return false;
  // Flush any shift state of stateful encodings.
  if (iconv(cd, nullptr, nullptr, &o, &outLeft) == static_cast<size_t>(-1)) return false;
  const size_t produced = work.size() - outLeft;
  // Checked before the cast, since bytesAppend takes an int length.
  if (produced == 0 || produced > static_cast<size_t>(pki::kMaxBufferLen)) return false;
  return out->bytesAppend(work.data(), static_cast<int>(produced));
}

bool convertEncoding(const void* input, size_t len, const char* from, const char* to, cBytes* out) {
  out->bytesFree();
  cTextConv conv(from, to);
  if (!conv.ok()) {
    _logger.error("iconv_open() 失敗");
    return false;
  }
  return conv.convert(input, len, out);
}

bool convertUniCodeStringToAny(const char* text, const char* encoding, cBytes* out) {
  if (!text || !*text || !out) return false;
  return convertEncoding(text, std::strlen(text), "UTF-8", encoding ? encoding : "", out);
}

bool convertAnyToUniCodeString(const cBytes* input, const char* fromCode, cBytes* output) {
  if (!input || !input->data || input->len <= 0 || !output) return false;
  return convertEncoding(input->data, static_cast<size_t>(input->len), fromCode, "UTF-8", output);
}
