// The error-name file "cError.h" of the certificate module: the reader that
// cuts the file into lines and fields (kelvora/QELM/error_lines.h; the module
// turns its pieces into Python objects) against a plain model of the format.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error_lines.h"

namespace {

struct Line {
  bool complete;
  std::string name, code, message;
  bool operator==(const Line& o) const {
    return complete == o.complete && name == o.name && code == o.code && message == o.message;
  }
};

// Splits at every occurrence of `sep`, as str.split(sep) does.
std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = s.find(sep, from)) != std::string::npos; from = at + sep.size())
    out.push_back(s.substr(from, at - from));
  out.push_back(s.substr(from));
  return out;
}

std::vector<Line> model(const std::string& text) {
  std::vector<Line> out;
  for (const std::string& line : split(text, "\r\n")) {
    if (line.compare(0, 7, "#define") != 0) continue;
    const std::vector<std::string> fields = split(line, " ");
    const std::vector<std::string> marked = split(line, "// ");
    Line l{fields.size() >= 3, "", "", marked.back()};
    if (l.complete) {
      l.name = fields[1];
      l.code = fields[2];
    }
    out.push_back(l);
  }
  return out;
}

bool inside(std::string_view piece, std::string_view text) {
  return piece.empty() ||
         (piece.data() >= text.data() && piece.data() + piece.size() <= text.data() + text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<Line> got;
  const bool whole = qelm::for_each_error_line(text, [&](const qelm::ErrorLine& e) {
    if (!inside(e.name, text) || !inside(e.code, text) || !inside(e.message, text))
      __builtin_trap();
    got.push_back({e.complete, std::string(e.name), std::string(e.code), std::string(e.message)});
    return true;
  });
  if (!whole || got != model(std::string(text))) __builtin_trap();

  // A walk ended by its caller stops at that line.
  size_t seen = 0;
  if (!got.empty() && (qelm::for_each_error_line(
                           text, [&](const qelm::ErrorLine&) { return ++seen < got.size(); }) ||
                       seen != got.size()))
    __builtin_trap();
  return 0;
}
