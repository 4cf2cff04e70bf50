// Error table: code -> UTF-8 text with the code filled in.
#include <string>

#include <gtest/gtest.h>

#include "cErr.h"

namespace {

struct ErrCase {
  int code;
  const char* text;
};
void PrintTo(const ErrCase& c, std::ostream* os) { *os << c.code; }

class ErrorTable : public ::testing::TestWithParam<ErrCase> {};

std::string codeName(const ::testing::TestParamInfo<ErrCase>& i) {
  const int c = i.param.code;
  return c < 0 ? "CodeMinus" + std::to_string(-c) : "Code" + std::to_string(c);
}

TEST_P(ErrorTable, RendersTheCodesText) {
  EXPECT_EQ(cErr::getMessage(GetParam().code), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ErrorTable,
    ::testing::Values(
        ErrCase{0, "成功(0)"},
        ErrCase{1002, "檔案無法讀取(1002)"},
        ErrCase{1102, "憑證檔無法讀取(1102)"},
        ErrCase{1202, "PROPERTY 檔無法讀取(1202)"},
        ErrCase{1500, "IE 受保護模式已啟動, 請加入信任網站, 並使用預設保護模式(關閉)(1500)"},
        ErrCase{5002, "配置記憶體發生錯誤(5002)"},
        ErrCase{5003, "配置記憶體不足(5003)"},
        ErrCase{5005, "錯誤的參數(5005)"},
        ErrCase{5010, "無法在憑證區(或憑證檔)中,找到指定憑證(5010)"},
        ErrCase{5017, "憑證用途(加解密,簽驗章)不合適(5017)"},
        ErrCase{5022, "憑證已廢止(CA compromised)(5022)"},
        ErrCase{5061, "簽章失敗(5061)"},
        ErrCase{5063, "加密失敗(5063)"},
        ErrCase{5070, "使用者按下\"取消\"按鈕(5070)"},
        ErrCase{5202, "憑證鏈不存在(5202)"},
        ErrCase{5901, "Unicode 編碼錯誤(5901)"},
        ErrCase{5905, "Unknown logon user name or bad password(5905)"},
        ErrCase{25632, "CRL 尚未取得, 無法驗證(25632)"}),
    codeName);

INSTANTIATE_TEST_SUITE_P(
    Default, ErrorTable,
    ::testing::Values(ErrCase{5208, "錯誤碼未定義(5208)"}, ErrCase{5204, "錯誤碼未定義(5204)"},
                      ErrCase{5051, "錯誤碼未定義(5051)"}, ErrCase{12345, "錯誤碼未定義(12345)"},
                      ErrCase{-1, "錯誤碼未定義(-1)"}, ErrCase{5007, "錯誤碼未定義(5007)"}),
    codeName);

}  // namespace
