// cErr: the library's error table, int code -> UTF-8 message text.
#pragma once

#include <string>

class cErr {
 public:
  // The code's text with the code filled in; "錯誤碼未定義(<code>)" for a code
  // without a row of its own.
  static std::string getMessage(int code);
};
