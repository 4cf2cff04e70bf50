// Byte and text buffers: hexadecimal and Base64 codecs, buffer operations.
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "cBytes.h"
#include "cChars.h"

namespace {

// Length and pointer are both passed, so zero bytes inside the data survive; a null data pointer
// becomes an empty string, because std::string cannot be built from null.
std::string bytesOf(const cBytes& b) {
  return b.data ? std::string(reinterpret_cast<const char*>(b.data), b.len) : std::string();
}

// ---- hexDecode ----

struct HexDecodeCase {
  const char* name;
  const char* text;
  bool ok;
  std::string bytes;
};
// GoogleTest finds PrintTo by argument-dependent lookup. Streaming a null char pointer is
// undefined, so null gets a text of its own.
void PrintTo(const HexDecodeCase& c, std::ostream* os) { *os << (c.text ? c.text : "null"); }

class HexDecode : public ::testing::TestWithParam<HexDecodeCase> {};

TEST_P(HexDecode, Decodes) {
  const HexDecodeCase& c = GetParam();
  cBytes b;
  b.hexDecode("FFFF");  // an earlier content is always dropped
  // The object still holds the two bytes of the call above. A refused text must drop them as well,
  // which is why the failing rows expect no bytes.
  EXPECT_EQ(b.hexDecode(c.text), c.ok) << (c.text ? c.text : "(null)");
  EXPECT_EQ(bytesOf(b), c.bytes);
  // Checked apart from the bytes, because bytesOf ignores len when data is null and would hide a
  // stale length.
  EXPECT_EQ(b.len, static_cast<int>(c.bytes.size()));
  if (b.data) {
    EXPECT_EQ(b.data[b.len], 0) << "two zero bytes follow the data";
  }
}

// Expected bytes are given with an explicit length: built from the literal alone, "\x00\xff" would
// end at its first byte and compare as empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, HexDecode,
    ::testing::Values(HexDecodeCase{"MixedCase", "0a1B", true, std::string("\x0a\x1b", 2)},
                      HexDecodeCase{"ZeroAndFF", "00ff", true, std::string("\x00\xff", 2)},
                      HexDecodeCase{"OddLength", "abc", false, ""},
                      HexDecodeCase{"Empty", "", false, ""},
                      HexDecodeCase{"Null", nullptr, false, ""},
                      // Characters are not checked: "G" counts as 16, so "0G" is 0x10.
                      HexDecodeCase{"LowDigitG", "0G", true, std::string("\x10", 1)},
                      // "G0" is 16 * 16 = 256, which wraps to 0.
                      HexDecodeCase{"HighDigitGWraps", "G0", true, std::string("\x00", 1)}),
    [](const ::testing::TestParamInfo<HexDecodeCase>& i) { return std::string(i.param.name); });

// ---- hexEncode ----

TEST(HexEncode, UpperCaseTwoDigitsPerByte) {
  // 0x0A shows that a leading zero digit is kept, and 0xb7 that letters come out in upper case.
  // Four bytes give len 8, so the terminator is not counted.
  cChars t;
  const unsigned char b[] = {0x00, 0xFF, 0x0A, 0xb7};
  ASSERT_TRUE(t.hexEncode(b, 4));
  EXPECT_STREQ(t.data, "00FF0AB7");
  EXPECT_EQ(t.len, 8);
}

// A null pointer is paired with a valid count and a valid pointer with bad counts, so each
// condition has to be refused on its own.
TEST(HexEncode, RefusesNullOrEmpty) {
  cChars t;
  const unsigned char b[] = {1};
  EXPECT_FALSE(t.hexEncode(nullptr, 1));
  EXPECT_FALSE(t.hexEncode(b, 0));
  EXPECT_FALSE(t.hexEncode(b, -1));
}

// ---- base64Encode ----

struct B64EncodeCase {
  const char* name;
  std::string bytes;
  const char* text;
};
void PrintTo(const B64EncodeCase& c, std::ostream* os) { *os << (c.text ? c.text : "null"); }

class Base64Encode : public ::testing::TestWithParam<B64EncodeCase> {};

TEST_P(Base64Encode, StandardAlphabetPaddedNoBreaks) {
  const B64EncodeCase& c = GetParam();
  cChars t;
  ASSERT_TRUE(t.base64Encode(c.bytes.data(), static_cast<int>(c.bytes.size())));
  EXPECT_STREQ(t.data, c.text);
  // Integer division rounds up to whole groups of three bytes: 1 byte gives 4 * (3 / 3) = 4
  // characters, 60 bytes give 4 * (62 / 3) = 80.
  EXPECT_EQ(t.len, static_cast<int>(4 * ((c.bytes.size() + 2) / 3)));
}

// The bits of FB FF BF split into the six-bit values 62, 63, 62, 63, hence "+/+/". The 60-byte row
// yields 80 characters, past the 64 at which PEM bodies are usually broken, so an inserted line
// break would show.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Encode,
    ::testing::Values(
        B64EncodeCase{"ThreeBytes", "abc", "YWJj"}, B64EncodeCase{"TwoBytes", "ab", "YWI="},
        B64EncodeCase{"OneByte", "a", "YQ=="},
        B64EncodeCase{"PlusAndSlash", std::string("\xfb\xff\xbf", 3), "+/+/"},
        B64EncodeCase{
            "SixtyBytesOnOneLine", std::string(60, 'x'),
            "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4"}),
    [](const ::testing::TestParamInfo<B64EncodeCase>& i) { return std::string(i.param.name); });

TEST(Base64Encode, EmptyInputs) {
  // Starts with a content, so the null data after the first refusal proves that the old text was
  // dropped.
  cChars t("old");
  EXPECT_FALSE(t.base64Encode(nullptr, 3));
  EXPECT_EQ(t.data, nullptr);
  EXPECT_FALSE(t.base64Encode("x", 0));
  EXPECT_TRUE(t.base64Encode("x", -1));  // a negative count gives an empty text
  EXPECT_EQ(t.len, 0);
}

// ---- base64Decode ----

struct B64DecodeCase {
  const char* name;
  const char* text;
  bool ok;
  std::string bytes;
};
// Prints the name and not the text, which may be null or span several lines.
void PrintTo(const B64DecodeCase& c, std::ostream* os) { *os << c.name; }

class Base64Decode : public ::testing::TestWithParam<B64DecodeCase> {};

TEST_P(Base64Decode, Decodes) {
  const B64DecodeCase& c = GetParam();
  cBytes b;
  EXPECT_EQ(b.base64Decode(c.text), c.ok);
  EXPECT_EQ(bytesOf(b), c.bytes);
}

// The long line has 64 characters and decodes to 48 bytes, 0 to 47. "MDEy" adds 48, 49 and 50, so
// the whole body equals seq(51).
const char kPem[] =
    "-----BEGIN CERTIFICATE-----\r\n"
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\r\n"
    "MDEy\r\n"
    "-----END CERTIFICATE-----\r\n";

// Returns the bytes 0 to n - 1. push_back is used because the first byte is zero, which would end
// a C string.
std::string seq(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// A group cut short still gives its whole bytes: "YWJ" carries 18 bits, which make "ab" with two
// bits left over. Padding ends only its own group, so "YQ==YWJj" gives "a" and then "abc". A PEM
// header without its end or without a footer is refused and leaves no bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Decode,
    ::testing::Values(
        B64DecodeCase{"plain", "YWJj", true, "abc"}, B64DecodeCase{"one_pad", "YWI=", true, "ab"},
        B64DecodeCase{"two_pad", "YQ==", true, "a"}, B64DecodeCase{"space", "YW Jj", true, "abc"},
        B64DecodeCase{"crlf", "YW\r\nJj", true, "abc"},
        B64DecodeCase{"trailing_lf", "YWJj\n", true, "abc"},
        B64DecodeCase{"short_group", "YWJ", true, "ab"},
        B64DecodeCase{"padded_then_more", "YQ==YWJj", true, "aabc"},
        B64DecodeCase{"pem", kPem, true, seq(51)},
        B64DecodeCase{"pem_lf", "-----BEGIN X-----\nYWJj\n-----END X-----\n", true, "abc"},
        B64DecodeCase{"pem_no_footer", "-----BEGIN CERTIFICATE-----\nYWJj\n", false, ""},
        B64DecodeCase{"pem_no_header_end", "-----BEGIN CERTIFICATE", false, ""},
        B64DecodeCase{"empty", "", false, ""}, B64DecodeCase{"null", nullptr, false, ""},
        B64DecodeCase{"only_breaks", "\r\n \r\n", false, ""}),
    [](const ::testing::TestParamInfo<B64DecodeCase>& i) { return std::string(i.param.name); });

TEST(Base64Decode, RoundTripsEveryByteValueAndLength) {
  // Steps of 7 move the length through all three remainders modulo 3, so no pad, one pad and two
  // pads all occur.
  for (int n = 1; n <= 300; n += 7) {
    std::string in;
    // 37 is odd, so 256 successive values of i give 256 different bytes; lengths from 260 up
    // therefore hold every byte value.
    for (int i = 0; i < n; ++i) in.push_back(static_cast<char>((i * 37 + n) & 0xFF));
    cChars t;
    ASSERT_TRUE(t.base64Encode(in.data(), n));
    cBytes b;
    ASSERT_TRUE(b.base64Decode(t.data));
    EXPECT_EQ(bytesOf(b), in) << n;
  }
}

// Values 0 to 63 are alphabet positions, 64 marks padding and 65 any outsider. The terminating
// zero is an outsider too and must not be taken for 'A', whose position is 0.
TEST(B64Pos, AlphabetPaddingAndOutsiders) {
  EXPECT_EQ(cBytes::b64Pos('A'), 0);
  EXPECT_EQ(cBytes::b64Pos('a'), 26);
  EXPECT_EQ(cBytes::b64Pos('0'), 52);
  EXPECT_EQ(cBytes::b64Pos('/'), 63);
  EXPECT_EQ(cBytes::b64Pos('='), 64);
  EXPECT_EQ(cBytes::b64Pos('-'), 65);
  EXPECT_EQ(cBytes::b64Pos('\0'), 65);
  EXPECT_EQ(cChars::b64Pos('+'), 62);
}

// ---- buffer operations ----

TEST(BytesBuffer, InitAppendReverseCompareCopy) {
  cBytes a;
  EXPECT_FALSE(a.bytesInit(0));
  EXPECT_EQ(a.data, nullptr);
  ASSERT_TRUE(a.bytesInit(3));
  EXPECT_EQ(bytesOf(a), std::string(3, '\0'));

  cBytes b("ab", 2);
  // Both refused appends must leave "ab" as it was, or the result of the next append would not be
  // "abcd".
  EXPECT_FALSE(b.bytesAppend(nullptr, 2));
  EXPECT_FALSE(b.bytesAppend("c", 0));
  ASSERT_TRUE(b.bytesAppend("cd", 2));
  EXPECT_EQ(bytesOf(b), "abcd");
  EXPECT_EQ(b.data[4], 0);
  EXPECT_EQ(b.data[5], 0);

  cBytes r;
  ASSERT_TRUE(r.reverseBytes(b.data, b.len));
  EXPECT_EQ(bytesOf(r), "dcba");
  // Source and destination are the same buffer, so the old bytes must be read before they are
  // released or overwritten.
  ASSERT_TRUE(r.reverseBytes(r.data, r.len));  // in place
  EXPECT_EQ(bytesOf(r), "abcd");
  // The buffer is made before the bytes are looked at: no bytes leave n zero bytes.
  EXPECT_FALSE(r.reverseBytes(nullptr, 3));
  EXPECT_EQ(bytesOf(r), std::string(3, '\0'));
  // Unlike null bytes with a count of 3, a zero count leaves no buffer at all.
  EXPECT_FALSE(r.reverseBytes("ab", 0));
  EXPECT_EQ(r.data, nullptr);

  cBytes c;
  c = b;
  EXPECT_TRUE(c == b);
  // Self-assignment must keep the content; freeing the target first would destroy the source.
  c = c;
  EXPECT_EQ(bytesOf(c), "abcd");
  // Changing the copy must not reach b. If both shared one buffer, they would still compare equal.
  c.data[0] = 'x';
  EXPECT_FALSE(c == b);
  cBytes empty1, empty2;
  EXPECT_FALSE(empty1 == empty2);  // equality needs bytes

  // Zeroing keeps the length of 4, while freeing resets both length and pointer.
  b.bytesZero();
  EXPECT_EQ(bytesOf(b), std::string(4, '\0'));
  b.bytesFree();
  EXPECT_EQ(b.len, 0);
  EXPECT_EQ(b.data, nullptr);
}

TEST(CharsBuffer, AppendCompareCopy) {
  cChars t("ab");
  EXPECT_FALSE(t.charsAppend(nullptr));
  EXPECT_FALSE(t.charsAppend(""));
  ASSERT_TRUE(t.charsAppend("cd"));
  EXPECT_STREQ(t.data, "abcd");
  cChars u;
  // An object that was never filled still gives a usable empty string here, and the append below
  // must work from that state.
  EXPECT_STREQ(u.c_str(), "");
  EXPECT_TRUE(u.charsAppend("x"));
  EXPECT_STREQ(u.data, "x");
  u = t;
  EXPECT_TRUE(u == t);
  EXPECT_EQ(cChars(nullptr).len, 0);
}

// A buffer's size with its two zero bytes stays an int (bytesZero clears len + 2
// bytes): longer lengths are refused before any memory is taken.
TEST(OwnedBuffers, RefuseLengthsWhoseTwoZeroBytesWouldNotFitAnInt) {
  // INT_MAX - 1 plus the two zero bytes is INT_MAX + 1, one too many for an int. Each object
  // starts filled, so a refusal must also drop the old content.
  for (int n : {INT_MAX, INT_MAX - 1}) {
    cBytes b("ab", 2);
    EXPECT_FALSE(b.bytesInit(n)) << n;
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.len, 0);
    // A constructor has no result to return, so null data is the sign of refusal.
    EXPECT_EQ(cBytes(n).data, nullptr) << n;
    cChars c("ab");
    EXPECT_FALSE(c.charsInit(n)) << n;
    EXPECT_EQ(c.data, nullptr);
    EXPECT_EQ(c.len, 0);
  }
}

struct CaseCompare {
  const char* name;
  const char* a;
  const char* b;
  bool equal;
};
void PrintTo(const CaseCompare& c, std::ostream* os) {
  *os << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null");
}

class InsensitiveCompare : public ::testing::TestWithParam<CaseCompare> {};

TEST_P(InsensitiveCompare, UpperCasesEachByte) {
  const CaseCompare& c = GetParam();
  EXPECT_EQ(cChars::insensitiveStringCompare(c.a, c.b), c.equal);
}

// Null equals nothing, not even the empty text, while two empty texts are equal. Trailing spaces
// count, since nothing is trimmed.
INSTANTIATE_TEST_SUITE_P(
    Cases, InsensitiveCompare,
    ::testing::Values(CaseCompare{"LowerAndUpper", "big5", "BIG5", true},
                      CaseCompare{"DigitsAndDash", "Utf-16le", "UTF-16LE", true},
                      CaseCompare{"TrailingSpace", "BIG5", "BIG5 ", false},
                      CaseCompare{"BothEmpty", "", "", true},
                      CaseCompare{"NullFirst", nullptr, "", false},
                      CaseCompare{"NullSecond", "a", nullptr, false}),
    [](const ::testing::TestParamInfo<CaseCompare>& i) { return std::string(i.param.name); });

}  // namespace
