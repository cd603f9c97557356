# Writes a C++ source holding the text of every file under the migrations
# tree, so that the program carries its schema with it.
#
#   cmake -DMIGRATIONS_DIR=<dir> -DOUTPUT=<file.cpp> -P embed_migrations.cmake
#
# The output is rewritten only when its content changes.

file(GLOB_RECURSE files RELATIVE "${MIGRATIONS_DIR}" "${MIGRATIONS_DIR}/*")
list(SORT files)

set(delimiter "ostrel_sql")
set(entries "")
foreach(file IN LISTS files)
  if(IS_DIRECTORY "${MIGRATIONS_DIR}/${file}")
    continue()
  endif()
  file(READ "${MIGRATIONS_DIR}/${file}" content)
  string(FIND "${content}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} contains the raw-string delimiter )${delimiter}\"")
  endif()
  string(APPEND entries "      {\"${file}\", R\"${delimiter}(${content})${delimiter}\"},\n")
endforeach()

set(source "// Generated from server/db/migrations by embed_migrations.cmake. Do not edit.
#include \"server/db/migrate.h\"

namespace ostrel::db {

const MigrationFiles& EmbeddedMigrations() {
  static const auto* files = new MigrationFiles{
${entries}  };
  return *files;
}

}  // namespace ostrel::db
")

if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL source)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${source}")
