/*
 * Turns an error code into display text by a first-match scan of the table: 5030 gives
 * "CRL已過期(5030)".
 */
#include "cErr.h"

namespace {

const char kDefaultText[] = "錯誤碼未定義";

}  // namespace

std::string cErr::getMessage(int code) {
  const char* text = kDefaultText;
  for (const Row& row : kRows) {
    if (row.code == code) {
      if (row.text) text = row.text;
      break;
    }
  }
  std::string message(text);
  message += '(';
  message += std::to_string(code);
  message += ')';
  return message;
}
