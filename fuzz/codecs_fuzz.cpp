// The hexadecimal, Base64 and PEM codecs of cBytes and cChars.
//
// The input, as a text, goes through both decoders, whose results must match a
// plain model of the library's rules; as bytes it goes through both encoders,
// and decoding their texts (Base64 also inside PEM armour) must give the bytes
// back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cBytes.h"
#include "cChars.h"
#include "fuzzcommon.h"

namespace {

const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

int position(char c) {
  const size_t p = c ? kAlphabet.find(c) : std::string::npos;
  return p == std::string::npos ? 65 : static_cast<int>(p);
}

// Base64 (or PEM) decoding as the library defines it.
bool modelBase64(const std::string& t, std::string& out) {
  out.clear();
  if (t.empty()) return false;
  std::string body = t;
  if (t.find("-----") != std::string::npos) {
    size_t p = t.find_first_not_of('-');
    if (p == std::string::npos) p = t.size();
    const size_t header = t.find("-----", p);
    if (header == std::string::npos) return false;
    p = t.find_first_not_of("-\r\n", header);
    if (p == std::string::npos) p = t.size();
    const size_t footer = t.find("-----", p);
    if (footer == std::string::npos) return false;
    body = t.substr(p, footer - p);
  }
  std::vector<int> g;
  auto emit = [&] {
    out += static_cast<char>((4 * g[0] + (g[1] / 16 % 4)) % 256);
    if (g[2] != 64) {
      out += static_cast<char>((16 * g[1] + (g[2] / 4 % 16)) % 256);
      if (g[3] != 64) out += static_cast<char>((64 * g[2] + g[3] % 64) % 256);
    }
    g.clear();
  };
  for (char c : body) {
    if (c == '\r' || c == '\n' || c == ' ') continue;
    g.push_back(position(c));
    if (g.size() == 4) emit();
  }
  if (!g.empty()) {
    while (g.size() < 4) g.push_back(64);
    emit();
  }
  return !out.empty();
}

int hexDigit(unsigned char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
  return c <= '9' ? c - '0' : c - 'A' + 10;
}

bool modelHex(const std::string& t, std::string& out) {
  out.clear();
  if (t.empty() || t.size() % 2) return false;
  for (size_t i = 0; i < t.size(); i += 2) {
    const int v = 16 * hexDigit(static_cast<unsigned char>(t[i])) +
                  hexDigit(static_cast<unsigned char>(t[i + 1]));
    out += static_cast<char>(((v % 256) + 256) % 256);
  }
  return true;
}

std::string bytesOf(const cBytes& b) {
  if (b.data && b.len > 0 && (b.data[b.len] != 0 || b.data[b.len + 1] != 0)) __builtin_trap();
  return b.data ? std::string(reinterpret_cast<const char*>(b.data), static_cast<size_t>(b.len))
                : std::string();
}

void expectDecoded(bool ok, const cBytes& got, bool modelOk, const std::string& model) {
  if (ok != modelOk) __builtin_trap();
  if (ok && bytesOf(got) != model) __builtin_trap();
  if (!ok && (got.data || got.len)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::text(data, size);
  std::string model;

  cBytes b64;
  const bool b64Ok = b64.base64Decode(text.c_str());
  expectDecoded(b64Ok, b64, modelBase64(text, model), model);

  cBytes hex;
  const bool hexOk = hex.hexDecode(text.c_str());
  expectDecoded(hexOk, hex, modelHex(text, model), model);

  // Every character compares equal to its other case, and the texts join.
  std::string flipped = text;
  for (char& c : flipped) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + 32);
  }
  if (!cChars::insensitiveStringCompare(text.c_str(), flipped.c_str())) __builtin_trap();
  cChars joined(text.c_str());
  joined.charsAppend(flipped.c_str());
  if (std::string(joined.c_str()) != text + flipped) __builtin_trap();

  if (size == 0) return 0;
  const int n = static_cast<int>(size);
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  cChars encoded;
  if (!encoded.base64Encode(data, n)) __builtin_trap();
  if (encoded.len != 4 * ((n + 2) / 3) ||
      std::strlen(encoded.c_str()) != static_cast<size_t>(encoded.len))
    __builtin_trap();
  cBytes back;
  if (!back.base64Decode(encoded.c_str()) || bytesOf(back) != bytes) __builtin_trap();

  // The same text in PEM armour, 64 characters a line, CR LF line ends.
  std::string pem = "-----BEGIN CERTIFICATE-----\r\n";
  for (int i = 0; i < encoded.len; i += 64)
    pem += std::string(encoded.c_str() + i, encoded.len - i < 64 ? encoded.len - i : 64) + "\r\n";
  pem += "-----END CERTIFICATE-----\r\n";
  cBytes fromPem;
  if (!fromPem.base64Decode(pem.c_str()) || bytesOf(fromPem) != bytes) __builtin_trap();

  cChars hexText;
  if (!hexText.hexEncode(data, n) || hexText.len != 2 * n) __builtin_trap();
  if (cChars::hexText(data, n) != hexText.c_str()) __builtin_trap();
  cBytes fromHex;
  if (!fromHex.hexDecode(hexText.c_str()) || bytesOf(fromHex) != bytes) __builtin_trap();
  return 0;
}
