# Writes a C++ source that holds each compiled catalogue as a byte array under its path in
# the built-in tree. Run as: cmake -DBASE=<dir> -DFILES=<rel1,rel2,...> -DOUTPUT=<file.cpp> -P
# where each rel path (locale/<ll_CC>/LC_MESSAGES/trelvik.mo) is found below BASE.

string(REPLACE "," ";" files "${FILES}")

set(arrays "")
set(entries "")
set(index 0)
foreach(rel IN LISTS files)
  if(rel STREQUAL "")
    continue()
  endif()
  file(READ "${BASE}/${rel}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  # 16 bytes a line, each byte as 0xNN; a trailing 0 keeps the array non-empty whatever the size.
  string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kFile${index}[] = {\n${bytes}0x00};\n\n")
  string(APPEND entries "      {\"${rel}\", Bytes(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated at build time from the catalogues in locale/; do not edit.
#include \"i18n/file_tree.h\"

#include <array>
#include <cstddef>

namespace i18n {

namespace {

[[maybe_unused]] std::string_view Bytes(const unsigned char* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

${arrays}}  // namespace

FileTree builtinCatalogues() {
  static const std::array<EmbeddedFile, ${index}> files = {{
${entries}  }};
  return files;
}

}  // namespace i18n
")

file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
