# Writes OUT, a C++ source holding every file under ROOT as static bytes and the bundle that
# `EmbeddedUI` (httpsrv.h) serves. Run by the build (see CMakeLists.txt) whenever a file changes.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ROOT}" "${ROOT}/*")
list(SORT files)
set(arrays "")
set(entries "")
set(i 0)
foreach(name IN LISTS files)
  file(READ "${ROOT}/${name}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  # One extra zero byte keeps an empty file's array legal; it is not part of the file.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kFile${i}[] = {${bytes}0};\n")
  string(REPLACE "\\" "\\\\" cname "${name}")
  string(REPLACE "\"" "\\\"" cname "${cname}")
  string(APPEND entries "      {\"${cname}\", {std::string_view(reinterpret_cast<const char*>(kFile${i}), ${size}), \"\"}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from webdist/ by embed_webdist.cmake. DO NOT EDIT.
#include <memory>
#include <string_view>

#include \"src/httpsrv/httpsrv.h\"

namespace torvane::httpsrv {
namespace {
${arrays}}  // namespace

std::shared_ptr<const net::Bundle> EmbeddedUI() {
  static const auto bundle = std::make_shared<const net::Bundle>(net::Bundle{
${entries}  });
  return bundle;
}

}  // namespace torvane::httpsrv
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
