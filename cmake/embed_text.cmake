# Turns a text file of the tree into a C++ source that returns it as a
# std::string_view, so that the program carries the file and the file stays
# editable as what it is (an HTML page, say).
#
#   cmake -DIN=page.html -DOUT=page.cpp -DNAMESPACE=sdk -DFUNCTION=pageHtml -P embed_text.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Lines of 16 bytes (CMake's expressions have no counted repeats).
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}" "// Generated from ${IN} by cmake/embed_text.cmake; edit that file.
#include <string_view>

namespace ${NAMESPACE} {
namespace {
constexpr unsigned char kText[${size} + 1] = {
${bytes}0};
}  // namespace

std::string_view ${FUNCTION}() {
  return std::string_view(reinterpret_cast<const char*>(kText), ${size});
}

}  // namespace ${NAMESPACE}
")
