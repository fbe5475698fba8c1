# cmake -DROOT=dir -DOUTPUT=file.cpp -DFILES="a,b,..." -P EmbedSkillFiles.cmake
# Writes a source holding each file below ROOT as a byte array, in the order
# given, with every line end turned into CRLF (the sources keep LF). The
# arrays are of char, so a byte past ASCII fails the build as a narrowing.
set(body "")
set(table "")
set(index 0)
string(REPLACE "," ";" FILES "${FILES}")
foreach(relative IN LISTS FILES)
  file(READ "${ROOT}/${relative}" content HEX)
  # Pairs of hex digits; odd offsets cannot occur in READ ... HEX output.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
  string(REPLACE "0x0d,0x0a," "0x0a," bytes "${bytes}")
  string(REPLACE "0x0a," "0x0d,0x0a," bytes "${bytes}")
  string(APPEND body "constexpr char kSkillFile${index}[] = {${bytes}0x00};\n")
  string(APPEND table "    {\"${relative}\", std::string_view(kSkillFile${index}, sizeof kSkillFile${index} - 1)},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Generated from src/plugins/author_skill; do not edit.\n#include \"plugins/plugin_author_skill.h\"\n\nnamespace tx::plugins {\nnamespace {\n${body}\nconstexpr PluginAuthorSkillFile kSkillFiles[] = {\n${table}};\n}  // namespace\n\nstd::span<const PluginAuthorSkillFile> plugin_author_skill_files() { return kSkillFiles; }\n\n}  // namespace tx::plugins\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
