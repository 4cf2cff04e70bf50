// The owned byte and text buffers when memory runs out: an operation with a
// result gives false, and a constructor or a copy, which has none, throws
// std::bad_alloc (the exported functions turn it into the memory-failure
// code); neither leaves an empty buffer that looks like a success, and an
// assignment that fails leaves its target as it was.
#include <functional>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "arming.h"
#include "cBytes.h"
#include "cChars.h"
#include "cFile.h"

namespace {

// Runs `call` with this thread's next allocation failing; the number of
// allocations that failed.
long withNextAllocationFailing(const std::function<void()>& call) {
  allocfail::failed = 0;
  allocfail::countdown = 0;
  try {
    call();
  } catch (...) {
    allocfail::countdown = -1;
    throw;
  }
  allocfail::countdown = -1;
  return allocfail::failed;
}

std::string bytesOf(const cBytes& b) {
  return b.data ? std::string(reinterpret_cast<const char*>(b.data), b.len) : std::string();
}

const cBytes kBytes("abc", 3);
const cFile kFile("abc", 3);
const cChars kText("abc");

struct CopyCase {
  const char* name;
  std::function<void()> copy;
};
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class FailedCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(FailedCopy, ThrowsBadAlloc) {
  EXPECT_THROW(withNextAllocationFailing(GetParam().copy), std::bad_alloc);
  // The same copy with memory to spare makes its buffer.
  EXPECT_NO_THROW(GetParam().copy());
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, FailedCopy,
    ::testing::Values(CopyCase{"BytesCopyConstruction", [] { cBytes copy(kBytes); }},
                      CopyCase{"BytesCopyAssignment",
                               [] {
                                 cBytes copy;
                                 copy = kBytes;
                               }},
                      CopyCase{"FileCopyConstruction", [] { cFile copy(kFile); }},
                      CopyCase{"BytesOfBytes", [] { cBytes made("abc", 3); }},
                      CopyCase{"BytesOfCount", [] { cBytes made(3); }},
                      CopyCase{"CharsCopyConstruction", [] { cChars copy(kText); }},
                      CopyCase{"CharsCopyAssignment",
                               [] {
                                 cChars copy;
                                 copy = kText;
                               }},
                      CopyCase{"CharsOfText", [] { cChars made("abc"); }},
                      CopyCase{"HexText", [] { (void)cChars::hexText("ab", 2); }}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

TEST(BufferCopy, AssignmentLeavesItsTargetAsItWas) {
  cBytes bytes("xy", 2);
  EXPECT_THROW(withNextAllocationFailing([&] { bytes = kBytes; }), std::bad_alloc);
  EXPECT_EQ(bytesOf(bytes), "xy");
  cChars text("xy");
  EXPECT_THROW(withNextAllocationFailing([&] { text = kText; }), std::bad_alloc);
  EXPECT_STREQ(text.c_str(), "xy");
}

TEST(BufferCopy, EmptySourcesAndRefusedLengthsNeedNoMemory) {
  cBytes bytes("xy", 2);
  const cBytes empty;
  EXPECT_EQ(withNextAllocationFailing([&] { bytes = empty; }), 0);
  EXPECT_EQ(bytes.data, nullptr);
  EXPECT_EQ(withNextAllocationFailing([] { cBytes refused(0); }), 0);
  EXPECT_EQ(withNextAllocationFailing([] { cChars none(""); }), 0);
  std::string hex = "x";
  EXPECT_EQ(withNextAllocationFailing([&] { hex = cChars::hexText(nullptr, 2); }), 0);
  EXPECT_EQ(hex, "");
}

// Operations with a result: false when their buffer cannot be made; an
// append keeps what it had.
struct ResultCase {
  const char* name;
  std::function<bool(cBytes&, cChars&)> run;  // on bytes and a text, each "xy"
  std::string bytesAfter;
  std::string textAfter;
};
void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class FailedBuffer : public ::testing::TestWithParam<ResultCase> {};

TEST_P(FailedBuffer, GivesFalse) {
  const ResultCase& c = GetParam();
  cBytes bytes("xy", 2);
  cChars text("xy");
  bool result = true;
  EXPECT_EQ(withNextAllocationFailing([&] { result = c.run(bytes, text); }), 1);
  EXPECT_FALSE(result);
  EXPECT_EQ(bytesOf(bytes), c.bytesAfter);
  EXPECT_STREQ(text.c_str(), c.textAfter.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, FailedBuffer,
    ::testing::Values(
        ResultCase{"BytesInit", [](cBytes& b, cChars&) { return b.bytesInit(4); }, "", "xy"},
        ResultCase{"BytesAppend", [](cBytes& b, cChars&) { return b.bytesAppend("z", 1); }, "xy",
                   "xy"},
        ResultCase{"ReverseBytes", [](cBytes& b, cChars&) { return b.reverseBytes("ab", 2); }, "",
                   "xy"},
        ResultCase{"HexDecode", [](cBytes& b, cChars&) { return b.hexDecode("6162"); }, "", "xy"},
        ResultCase{"Base64Decode", [](cBytes& b, cChars&) { return b.base64Decode("YWJj"); }, "",
                   "xy"},
        ResultCase{"CharsInit", [](cBytes&, cChars& t) { return t.charsInit(4); }, "xy", ""},
        ResultCase{"CharsAppend", [](cBytes&, cChars& t) { return t.charsAppend("z"); }, "xy",
                   "xy"},
        ResultCase{"HexEncode", [](cBytes&, cChars& t) { return t.hexEncode("ab", 2); }, "xy", ""},
        ResultCase{"Base64Encode", [](cBytes&, cChars& t) { return t.base64Encode("ab", 2); }, "xy",
                   ""}),
    [](const ::testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.name); });

}  // namespace
