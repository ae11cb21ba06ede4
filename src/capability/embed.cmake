# Writes OUT, a C++ source that defines tav::capability::kDocument as the
# bytes of IN, unchanged: the catalogue is kept as plain JSON beside the code
# and compiled in at build time. Each byte becomes a character literal, so no
# text of the document can end a string early and no compiler limit on the
# length of a literal applies; a NUL that is not part of the document ends
# the array, which is never empty.
#   cmake -DIN=document.json -DOUT=document.cpp -P embed.cmake
file(READ "${IN}" hex HEX)
# Sixteen bytes a line, then each byte as '\xNN',.
string(REPEAT "[0-9a-f]" 32 line)
string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
get_filename_component(name "${IN}" NAME)
file(WRITE "${OUT}" "// Generated at build time from ${name} by embed.cmake.
#include <string_view>

namespace tav::capability {
namespace {

constexpr char kBytes[] = {
${bytes}'\\0'};

}  // namespace

extern const std::string_view kDocument;
const std::string_view kDocument(kBytes, sizeof kBytes - 1);

}  // namespace tav::capability
")
