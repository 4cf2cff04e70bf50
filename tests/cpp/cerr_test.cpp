// Error table: code -> UTF-8 text with the code filled in; the table against the
// certificate module's error-name file.
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cErr.h"
#include "coretest.h"

namespace {

struct ErrCase {
  int code;
  const char* text;
};
// Prints the code alone; the expected text shows up in the comparison's own failure message.
void PrintTo(const ErrCase& c, std::ostream* os) { *os << c.code; }

class ErrorTable : public ::testing::TestWithParam<ErrCase> {};

// GoogleTest does not accept a minus sign in a test name, so -1 becomes "CodeMinus1" and 5002
// becomes "Code5002".
std::string codeName(const ::testing::TestParamInfo<ErrCase>& i) {
  const int c = i.param.code;
  return c < 0 ? "CodeMinus" + std::to_string(-c) : "Code" + std::to_string(c);
}

TEST_P(ErrorTable, RendersTheCodesText) {
  EXPECT_EQ(cErr::getMessage(GetParam().code), GetParam().text);
}

// Expected texts include the code in parentheses, which getMessage appends to the row's text. The
// prefixes Rows and Default keep the two instantiations of this suite apart.
INSTANTIATE_TEST_SUITE_P(
    Rows, ErrorTable,
    ::testing::Values(
        ErrCase{0, "成功(0)"}, ErrCase{1002, "檔案無法讀取(1002)"},
        ErrCase{1102, "憑證檔無法讀取(1102)"}, ErrCase{1202, "PROPERTY 檔無法讀取(1202)"},
        ErrCase{1500, "IE 受保護模式已啟動, 請加入信任網站, 並使用預設保護模式(關閉)(1500)"},
        ErrCase{5002, "配置記憶體發生錯誤(5002)"}, ErrCase{5003, "配置記憶體不足(5003)"},
        ErrCase{5005, "錯誤的參數(5005)"},
        ErrCase{5010, "無法在憑證區(或憑證檔)中,找到指定憑證(5010)"},
        ErrCase{5017, "憑證用途(加解密,簽驗章)不合適(5017)"},
        ErrCase{5022, "憑證已廢止(CA compromised)(5022)"}, ErrCase{5061, "簽章失敗(5061)"},
        ErrCase{5063, "加密失敗(5063)"}, ErrCase{5070, "使用者按下\"取消\"按鈕(5070)"},
        ErrCase{5202, "憑證鏈不存在(5202)"}, ErrCase{5901, "Unicode 編碼錯誤(5901)"},
        ErrCase{5905, "Unknown logon user name or bad password(5905)"},
        ErrCase{25632, "CRL 尚未取得, 無法驗證(25632)"}),
    codeName);

// Codes that render the default text still show their own number, sign included.
INSTANTIATE_TEST_SUITE_P(
    Default, ErrorTable,
    ::testing::Values(ErrCase{5208, "錯誤碼未定義(5208)"}, ErrCase{5204, "錯誤碼未定義(5204)"},
                      ErrCase{5051, "錯誤碼未定義(5051)"}, ErrCase{12345, "錯誤碼未定義(12345)"},
                      ErrCase{-1, "錯誤碼未定義(-1)"}, ErrCase{5007, "錯誤碼未定義(5007)"}),
    codeName);

// One "#define NAME CODE // text" line of the error-name file.
struct NamedCode {
  std::string name;
  int code;
  std::string text;
};

// The "#define" lines of the shipped error-name file, in order. Every line must end in
// CR LF and every "#define" line must have the form above.
std::vector<NamedCode> shippedErrorNames() {
  const std::string raw =
      coretest::readFile(std::string(KELVORA_SOURCE_DIR) + "/kelvora/QELM/cError.h");
  EXPECT_FALSE(raw.empty());
  EXPECT_EQ(raw.substr(raw.size() - 2), "\r\n");
  // The three groups are name, code and text. regex_match has to cover the whole line, so stray
  // characters before "#define" or a missing text make a line malformed.
  const std::regex form("#define (ERR_[A-Z0-9_]+) (-?[0-9]+) // (.+)");
  std::vector<NamedCode> out;
  size_t start = 0;
  for (size_t end; (end = raw.find('\n', start)) != std::string::npos; start = end + 1) {
    // EXPECT is used throughout because a fatal assertion returns without a value, which does not
    // compile in a function that returns a vector.
    EXPECT_TRUE(end > start && raw[end - 1] == '\r') << "line without CR LF at byte " << end;
    // Drops the CR before the LF. For an empty line end equals start, and the subtraction would
    // wrap to a huge unsigned length, so zero is chosen instead.
    const std::string line = raw.substr(start, end > start ? end - start - 1 : 0);
    if (line.compare(0, 7, "#define") != 0) continue;
    std::smatch m;
    if (!std::regex_match(line, m, form)) {
      // Reported and left out of the result, so the row count checked by the caller falls short as
      // well.
      ADD_FAILURE() << "malformed line: " << line;
      continue;
    }
    out.push_back({m[1], std::stoi(m[2]), m[3]});
  }
  return out;
}

// Codes that the library returns without a row of its own: they render with the default
// text, while the error-name file gives them a text.
const std::set<int> kCodesWithoutText = {ERR_VERIFY_SIGNER_CERT, ERR_PFX_NOT_LOADED,
                                         ERR_PFX_PASSWORD, ERR_INTERNAL};

TEST(ErrorNameFile, AgreesWithTheTableRowForRow) {
  const std::vector<NamedCode> shipped = shippedErrorNames();
  // Fatal, because the loop indexes both sequences with the same i and would run past the shorter
  // one.
  ASSERT_EQ(shipped.size(), std::size(cErr::kRows));
  for (size_t i = 0; i < shipped.size(); ++i) {
    const NamedCode& file = shipped[i];
    const cErr::Row& row = cErr::kRows[i];
    SCOPED_TRACE(file.name);
    EXPECT_EQ(row.name, file.name);
    EXPECT_EQ(row.code, file.code);
    const std::string code = "(" + std::to_string(file.code) + ")";
    // For these codes the file has a text but the row has none, so the message must be the default
    // text and not the file's.
    if (kCodesWithoutText.count(file.code)) {
      EXPECT_EQ(row.text, nullptr);
      EXPECT_EQ(cErr::getMessage(file.code), "錯誤碼未定義" + code);
    } else {
      // Must stop the test here: the next line compares the pointer with a std::string, which is
      // undefined for null.
      ASSERT_NE(row.text, nullptr);
      EXPECT_EQ(row.text, file.text);
      EXPECT_EQ(cErr::getMessage(file.code), file.text + code);
    }
  }
}

TEST(ErrorNameFile, NamesTheCodesTheLibraryReturnsWithoutAText) {
  std::set<int> withoutText;
  for (const cErr::Row& row : cErr::kRows)
    if (!row.text) withoutText.insert(row.code);
  // Comparing whole sets works both ways: a row that loses its text is caught, and so is a listed
  // code that gains one.
  EXPECT_EQ(withoutText, kCodesWithoutText);
}

TEST(ErrorTableRows, EachCodeAndNameHasOneRow) {
  std::set<int> codes;
  std::set<std::string> names;
  for (const cErr::Row& row : cErr::kRows) {
    // insert returns false in second when the value is already present, so the repeated code or
    // name itself is printed.
    EXPECT_TRUE(codes.insert(row.code).second) << row.code;
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
  }
}

}  // namespace
