// cErr: the library's error codes by name, and its error table, int code -> UTF-8 message text.
#pragma once

#include <string>

// Every error code of the library, X(name, code, text), in one list: the named constants
// below and the error table are both made from it. The text is UTF-8; the table renders it
// with "(<code>)" after it. A null text marks a code that the library returns without a
// row of its own: it renders with the default text. Names, codes, texts and order are
// those of the certificate module's file "cError.h" (a test holds the two together). The
// verifier returns ERR_VERIFY_SIGNER_CERT for a signature without embedded content.
#define PKI_ERROR_CODES(X)                                                                        \
  X(ERR_SUCCESS, 0, "成功")                                                                       \
  X(ERR_MKDIR, 1001, "無法建立目錄")                                                              \
  X(ERR_FILE_READ, 1002, "檔案無法讀取")                                                          \
  X(ERR_FILE_WRITE, 1003, "檔案無法寫入")                                                         \
  X(ERR_CERT_FILE_NOT_FOUND, 1101, "憑證檔不存在")                                                \
  X(ERR_CERT_FILE_READ, 1102, "憑證檔無法讀取")                                                   \
  X(ERR_CERT_FILE_WRITE, 1103, "憑證檔無法寫入")                                                  \
  X(ERR_PROPERTY_NOT_FOUND, 1201, "PROPERTY 檔不存在")                                            \
  X(ERR_PROPERTY_READ, 1202, "PROPERTY 檔無法讀取")                                               \
  X(ERR_PROPERTY_WRITE, 1203, "PROPERTY 檔無法寫入")                                              \
  X(ERR_IE_PROTECTED_MODE, 1500, "IE 受保護模式已啟動, 請加入信任網站, 並使用預設保護模式(關閉)") \
  X(ERR_RSA_WEAK_KEY, 1501, "RSA 產生弱金鑰, 無法使用")                                           \
  X(ERR_GENERAL, 5001, "一般錯誤")                                                                \
  X(ERR_MEMORY_ALLOC, 5002, "配置記憶體發生錯誤")                                                 \
  X(ERR_MEMORY_SHORT, 5003, "配置記憶體不足")                                                     \
  X(ERR_NOT_SUPPORTED, 5004, "不支援的功能")                                                      \
  X(ERR_PARAM, 5005, "錯誤的參數")                                                                \
  X(ERR_HANDLE, 5006, "Handle錯誤")                                                               \
  X(ERR_BASE64, 5008, "Base64 編碼錯誤")                                                          \
  X(ERR_CERT_NOT_FOUND, 5010, "無法在憑證區(或憑證檔)中,找到指定憑證")                            \
  X(ERR_CERT_EXPIRED, 5011, "憑證已過期")                                                         \
  X(ERR_CERT_NOT_YET_VALID, 5012, "憑證尚未生效,無法使用")                                        \
  X(ERR_CERT_UNUSABLE, 5013, "憑證可能過期或無法使用")                                            \
  X(ERR_CERT_SUBJECT, 5014, "憑證主旨錯誤")                                                       \
  X(ERR_CERT_ISSUER_NOT_FOUND, 5015, "無法找到憑證發行者")                                        \
  X(ERR_CERT_SIGNATURE, 5016, "不合法的憑證簽章")                                                 \
  X(ERR_CERT_KEY_USAGE, 5017, "憑證用途(加解密,簽驗章)不合適")                                    \
  X(ERR_CERT_NOT_REGISTERED, 5018, "憑證尚未註冊, 無法找到指定憑證")                              \
  X(ERR_CERT_REVOKED, 5020, "憑證已廢止")                                                         \
  X(ERR_CERT_REVOKED_KEY_COMPROMISE, 5021, "憑證已廢止(金鑰洩露)")                                \
  X(ERR_CERT_REVOKED_CA_COMPROMISE, 5022, "憑證已廢止(CA compromised)")                           \
  X(ERR_CERT_REVOKED_AFFILIATION_CHANGED, 5023, "憑證已廢止(聯盟已變更)")                         \
  X(ERR_CERT_REVOKED_SUPERSEDED, 5024, "憑證已廢止(已取代)")                                      \
  X(ERR_CERT_REVOKED_CESSATION, 5025, "憑證已廢止(已停止)")                                       \
  X(ERR_CERT_HOLD, 5026, "憑證保留或暫禁")                                                        \
  X(ERR_CERT_REVOKED_BY_CRL, 5028, "憑證已被CRL廢止")                                             \
  X(ERR_CRL_EXPIRED, 5030, "CRL已過期")                                                           \
  X(ERR_CRL_INVALID, 5031, "不合法的CRL")                                                         \
  X(ERR_CRL_NOT_FOUND, 5032, "無法找到CRL")                                                       \
  X(ERR_CRL_SIGNATURE, 5034, "CRL簽章值錯誤")                                                     \
  X(ERR_DIGEST, 5035, "Digest錯誤")                                                               \
  X(ERR_SIGNATURE_VALUE, 5036, "錯誤的簽章值")                                                    \
  X(ERR_CONTENT, 5037, "內容錯誤")                                                                \
  X(ERR_CERT_FORMAT, 5040, "憑證格式錯誤")                                                        \
  X(ERR_CRL_FORMAT, 5041, "CRL格式錯誤")                                                          \
  X(ERR_PKCS7_FORMAT, 5042, "錯誤的PKCS7格式")                                                    \
  X(ERR_KEY_FORMAT, 5043, "Key的格式錯誤")                                                        \
  X(ERR_PKCS10_FORMAT, 5044, "不合法的PKCS10格式")                                                \
  X(ERR_FORMAT, 5045, "不合適的格式")                                                             \
  X(ERR_CSP_NAME, 5046, "CSP 名稱錯誤")                                                           \
  X(ERR_CSP_NOT_SUPPORTED, 5047, "作業系統不支援此 CSP")                                          \
  X(ERR_CSP_AES_SHA2, 5048, "強制使用 AES/SHA2 CSP 失敗, 作業系統不支援")                         \
  X(ERR_CSP_AES_SHA2_LOCKED, 5049, "強制使用 AES/SHA2 CSP 情況下, 禁止變更使用其他 CSP")          \
  X(ERR_VERIFY_SIGNER_CERT, 5051, nullptr)                                                        \
  X(ERR_KEY_NOT_FOUND, 5060, "金鑰不存在")                                                        \
  X(ERR_SIGN, 5061, "簽章失敗")                                                                   \
  X(ERR_VERIFY, 5062, "驗章失敗")                                                                 \
  X(ERR_ENCRYPT, 5063, "加密失敗")                                                                \
  X(ERR_DECRYPT, 5064, "解密失敗")                                                                \
  X(ERR_KEYGEN, 5065, "產生金鑰失敗")                                                             \
  X(ERR_CERT_DELETE, 5066, "刪除憑證失敗")                                                        \
  X(ERR_SIGNER_NOT_SELECTED, 5067, "執行簽章時, 尚未選擇簽章憑證")                                \
  X(ERR_USER_CANCEL, 5070, "使用者按下\"取消\"按鈕")                                              \
  X(ERR_PASSWORD, 5071, "密碼錯誤")                                                               \
  X(ERR_CERT_CHAIN_NOT_FOUND, 5202, "憑證鏈不存在")                                               \
  X(ERR_PFX_NOT_LOADED, 5204, nullptr)                                                            \
  X(ERR_PFX_PASSWORD, 5208, nullptr)                                                              \
  X(ERR_EXCHANGE_FILE_NOT_FOUND, 5400, "憑證交換檔讀不存在")                                      \
  X(ERR_EXCHANGE_FILE_READ, 5401, "憑證交換檔讀取失敗")                                           \
  X(ERR_EXCHANGE_FILE_WRITE, 5402, "憑證交換檔寫入失敗")                                          \
  X(ERR_UNICODE, 5901, "Unicode 編碼錯誤")                                                        \
  X(ERR_FILE_NOT_FOUND, 5902, "File Not Found")                                                   \
  X(ERR_PATH_NOT_FOUND, 5903, "Path Not Found")                                                   \
  X(ERR_NETWORK_PATH_NOT_FOUND, 5904, "Network path was not found")                               \
  X(ERR_LOGON_FAILURE, 5905, "Unknown logon user name or bad password")                           \
  X(ERR_ACCESS_DENIED, 5906, "使用者權限不足")                                                    \
  X(ERR_P12_NOT_LOADED, 8706, "P12 檔尚未載入")                                                   \
  X(ERR_P12_ALREADY_LOADED, 8707, "P12 檔早已載入")                                               \
  X(ERR_CRYPT_ALGORITHM, 9001, "加解密演算法錯誤")                                                \
  X(ERR_CRYPT_FORMAT, 9002, "加解格式錯誤")                                                       \
  X(ERR_CRYPT_KEY_LENGTH, 9003, "加解密密碼長度錯誤")                                             \
  X(ERR_CRYPT_ENCRYPT, 9004, "加密錯誤")                                                          \
  X(ERR_CRYPT_DECRYPT, 9005, "解密錯誤")                                                          \
  X(ERR_CRYPT_NO_CERT, 9006, "解密錯誤, 找不到可用憑證")                                          \
  X(ERR_CRL_SERVICE_NOT_STARTED, 25601, "CRL 服務尚未啟動, 無法驗證")                             \
  X(ERR_CRL_VERIFY_PARAM, 25602, "CRL 驗證參數錯誤, 無法驗證")                                    \
  X(ERR_CRL_UCA_NOT_FOUND, 25603, "UCA 憑證不存在, 無法驗證")                                     \
  X(ERR_CRL_UNAVAILABLE, 25616, "CRL 無法取得, 無法驗證")                                         \
  X(ERR_CRL_BAD_FORMAT, 25617, "CRL 格式錯誤, 無法驗證")                                          \
  X(ERR_CRL_NOT_FETCHED, 25632, "CRL 尚未取得, 無法驗證")                                         \
  X(ERR_INTERNAL, -1, nullptr)

// Makes one constant from one row and ignores the text: the row of ERR_CRL_EXPIRED becomes an int
// constant of value 5030. constexpr lets callers use the names where the language wants a constant
// expression, such as case labels. inline, which needs C++17 for variables, lets every source file
// that includes this header share one definition. The parameter name is macro-expanded before it
// is put in place, so a macro of the same name defined by an earlier header would replace the
// constant's name here.
#define PKI_ERROR_CONSTANT(name, code, text) inline constexpr int name = code;
// No semicolon follows because each expanded row brings its own. The constants land in the global
// namespace, so a name used twice in the list, or already declared there as something else, stops
// the build. A code used twice does not: both constants would exist, and getMessage() would give
// the text of the earlier row for either. To add an error, add one row to PKI_ERROR_CODES, and
// keep the backslash at the end of each row but the last, since the list is a single macro.
// ERR_SUCCESS must stay 0, because the CRL checks return a plain 0 for success and
// cCrlList::verifyCrl() stops at anything else.
PKI_ERROR_CODES(PKI_ERROR_CONSTANT)
#undef PKI_ERROR_CONSTANT

class cErr {
 public:
  // One table entry, filled by position from PKI_ERROR_ROW, so the order of the members must match
  // that macro: the row of ERR_CRL_EXPIRED becomes {"ERR_CRL_EXPIRED", 5030, "CRL已過期"}. Swapping
  // name and text here alone would still compile, both being character pointers, and getMessage()
  // would then show constant names to the user. The table is constexpr, so the members have to be
  // types that can be built at compile time, which is why the texts are plain pointers. They point
  // to string literals, which last as long as the program, and nobody frees them.
  struct Row {
    // Made with the # operator, which takes the argument as spelled and does not expand it, so the
    // string follows a renamed constant by itself. getMessage() does not read it. It is never
    // null, unlike text.
    const char* name;  // the code's constant, ERR_...
    // The key getMessage() compares, from the first row on. The rows do not ascend throughout,
    // since -1 comes last after 25632, so a binary search over the table would not work without
    // sorting it first. Codes also have gaps: 5007 has no row, the scan runs to the end, and the
    // default text is used.
    int code;
    // Test for null before making a std::string of it. getMessage() keeps its default text in that
    // case, so 5051 renders as "錯誤碼未定義(5051)", just like a code that is not listed at all. An
    // empty string would not do the same: it would replace the default and leave only the number
    // in parentheses. Don't write the number into the text, because getMessage() appends it to
    // every message.
    const char* text;  // UTF-8, without the "(<code>)" end; null: no row of its own
  };

  // The rows of PKI_ERROR_CODES, in its order.
  static constexpr Row kRows[] = {
#define PKI_ERROR_ROW(name, code, text) {#name, code, text},
      PKI_ERROR_CODES(PKI_ERROR_ROW)
#undef PKI_ERROR_ROW
  };

  // The code's text with the code filled in; "錯誤碼未定義(<code>)" for a code
  // without a row of its own.
  static std::string getMessage(int code);
};
