# Writes a C++ source holding the given SQL files as raw string literals.
# Usage: cmake -DOUT=<file.cc> -DINPUTS=<a.sql;b.sql> -P embed_sql.cmake
set(delim "ostrel_sql")
set(body "")
foreach(path IN LISTS INPUTS)
  file(READ "${path}" text)
  get_filename_component(name "${path}" NAME)
  string(FIND "${text}" ")${delim}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} contains the raw string delimiter")
  endif()
  string(APPEND body "      {\"${name}\", R\"${delim}(${text})${delim}\"},\n")
endforeach()
file(WRITE "${OUT}.tmp"
  "// Generated from the migration files at build time; do not edit.\n"
  "#include \"server/internal/store/migrations/embedded.h\"\n\n"
  "namespace ostrel::store::migrations {\n\n"
  "const std::vector<EmbeddedFile>& EmbeddedFiles() {\n"
  "  static const std::vector<EmbeddedFile> files = {\n"
  "${body}"
  "  };\n"
  "  return files;\n"
  "}\n\n"
  "}  // namespace ostrel::store::migrations\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
