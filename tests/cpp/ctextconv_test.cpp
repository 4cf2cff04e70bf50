// Text conversion: one iconv handle per conversion, reusable, with the shift
// state of stateful encodings flushed at the end of each text.
#include <string>

#include <gtest/gtest.h>

#include "cBytes.h"
#include "cTextConv.h"

namespace {

std::string bytesOf(const cBytes& b) {
  return b.data ? std::string(reinterpret_cast<const char*>(b.data), b.len) : std::string();
}

std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

struct ConvCase {
  const char* name;
  const char* from;  // null: no encoding
  const char* to;
  std::string input;
  bool opens;
  bool ok;
  std::string output;  // what `out` holds afterwards
};
void PrintTo(const ConvCase& c, std::ostream* os) { *os << c.name; }

class TextConv : public ::testing::TestWithParam<ConvCase> {};

TEST_P(TextConv, ConvertsTwiceWithOneHandle) {
  const ConvCase& c = GetParam();
  cTextConv conv(c.from, c.to);
  EXPECT_EQ(conv.ok(), c.opens);
  for (int round = 0; round < 2; ++round) {
    cBytes out("kept", 4);  // an earlier content is always dropped
    EXPECT_EQ(conv.convert(c.input.data(), c.input.size(), &out), c.ok) << "round " << round;
    EXPECT_EQ(bytesOf(out), c.output) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextConv,
    ::testing::Values(
        ConvCase{"Big5", "UTF-8", "BIG5", "測試", true, true, "\xb4\xfa\xb8\xd5"},
        ConvCase{"Utf16le", "UTF-8", "UTF-16LE", "測試", true, true, "\x2c\x6e\x66\x8a"},
        // Twice the input's bytes come out: past the 100 bytes of slack beyond the input's size.
        ConvCase{"LongAsciiToUtf16le", "UTF-8", "UTF-16LE", std::string(101, 'a'), true, true,
                 repeat(std::string("a\0", 2), 101)},
        ConvCase{"LongChineseFromUtf16le", "UTF-16LE", "UTF-8", repeat("\x2c\x6e\x66\x8a", 60),
                 true, true, repeat("測試", 60)},
        // The text ends back in ASCII: the escape that returns to it is part of the output.
        ConvCase{"StatefulTargetEndsInAscii", "UTF-8", "ISO-2022-JP", "日", true, true,
                 "\x1b$BF|\x1b(B"},
        ConvCase{"InvalidInput", "UTF-8", "BIG5", "\xff", true, false, ""},
        ConvCase{"NothingProduced", "UTF-8", "BIG5", "", true, false, ""},
        ConvCase{"UnknownEncoding", "UTF-8", "NO-SUCH-ENCODING", "ab", false, false, ""},
        ConvCase{"NoSourceEncoding", nullptr, "UTF-8", "ab", false, false, ""},
        ConvCase{"NoTargetEncoding", "UTF-8", nullptr, "ab", false, false, ""}),
    [](const ::testing::TestParamInfo<ConvCase>& info) { return std::string(info.param.name); });

TEST(TextConvHelpers, UnicodeTextToAnyLeavesTheOutputAloneWithoutAText) {
  cBytes out("kept", 4);
  EXPECT_FALSE(convertUniCodeStringToAny(nullptr, "BIG5", &out));
  EXPECT_FALSE(convertUniCodeStringToAny("", "BIG5", &out));
  EXPECT_EQ(bytesOf(out), "kept");
  EXPECT_FALSE(convertUniCodeStringToAny("ab", "NO-SUCH-ENCODING", &out));
  EXPECT_EQ(bytesOf(out), "");
  EXPECT_TRUE(convertUniCodeStringToAny("測試", "big5", &out));
  EXPECT_EQ(bytesOf(out), "\xb4\xfa\xb8\xd5");
}

}  // namespace
