// The lines of the error-name file "cError.h", without the interpreter: the
// file's bytes are cut exactly where the module's str operations cut its text
// (split at "\r\n", startswith "#define", split at " ", rsplit at "// "). The
// separators are ASCII, so on valid UTF-8 the byte pieces are the text pieces.
#pragma once

#include <cstddef>
#include <string_view>

namespace qelm {

// One line that begins with "#define".
struct ErrorLine {
  bool complete;             // it has a third field; otherwise name and code are empty
  std::string_view name;     // second field
  std::string_view code;     // third field, as written
  std::string_view message;  // after the last "// ", the whole line without one
};

// Calls take(const ErrorLine&) for each line of `text` that begins with
// "#define", in file order; a false result of take ends the walk, and then the
// walk's result is false.
template <class Take>
bool for_each_error_line(std::string_view text, Take take) {
  constexpr std::string_view kLineEnd("\r\n"), kDefine("#define"), kMark("// ");
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(kLineEnd, start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.substr(0, kDefine.size()) == kDefine) {
      ErrorLine e{false, {}, {}, line};
      const size_t first = line.find(' ');
      const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
      if (second != std::string_view::npos) {
        const size_t third = line.find(' ', second + 1);
        e.complete = true;
        e.name = line.substr(first + 1, second - first - 1);
        e.code =
            line.substr(second + 1, third == std::string_view::npos ? third : third - second - 1);
      }
      const size_t mark = line.rfind(kMark);
      if (mark != std::string_view::npos) e.message = line.substr(mark + kMark.size());
      if (!take(static_cast<const ErrorLine&>(e))) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + kLineEnd.size();
  }
}

}  // namespace qelm
