# Run by `cmake --install` once the package's files are in place.
#
# The desktop starts the server and the relay agent from its own directory
# and looks for the PostgreSQL programs in resources/postgres there, so they
# all live in lib/ostrel-io; bin/ostrel_io_desktop is a link to the program
# (the program finds its directory through the link). resources/postgres
# links to the installed PostgreSQL and its pgvector extension, arranged by
# scripts/pg-home (OSTREL_PG_HOME_SCRIPT). The desktop entry's Exec line gets
# the installed program's path. Then the desktop entry becomes the
# handler of "ostrel:" links: update-desktop-database lists it in the
# applications directory's cache, and an install into the final place (no
# DESTDIR, as a package builder stages one) also makes it the installing
# user's default with xdg-mime.

set(_prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(_package "${_prefix}/lib/ostrel-io")

file(MAKE_DIRECTORY "${_prefix}/bin")
message(STATUS "Installing: ${_prefix}/bin/ostrel_io_desktop -> ../lib/ostrel-io/ostrel_io_desktop")
file(CREATE_LINK ../lib/ostrel-io/ostrel_io_desktop "${_prefix}/bin/ostrel_io_desktop" SYMBOLIC)

message(STATUS "Installing: ${_package}/resources/postgres")
execute_process(COMMAND bash "${OSTREL_PG_HOME_SCRIPT}" "${_package}/resources/postgres"
  RESULT_VARIABLE _pg_result OUTPUT_QUIET)
if(NOT _pg_result EQUAL 0)
  message(WARNING "no PostgreSQL programs for ${_package}/resources/postgres: the desktop cannot run its own database")
endif()

# The entry names the installed program by its path, so that a prefix whose
# bin is not on PATH (/opt/...) still starts it; the path is quoted when it
# holds a space, and a path the entry format cannot carry as written keeps
# the name alone.
set(_entry "${_prefix}/share/applications/io.ostrel.desktop.desktop")
set(_exec "${CMAKE_INSTALL_PREFIX}/bin/ostrel_io_desktop")
if(_exec MATCHES "[\"`$\\\\%\n]")
  message(WARNING "the desktop entry names ostrel_io_desktop without its path: ${_exec} holds a character its Exec line cannot carry")
else()
  if(_exec MATCHES "[^A-Za-z0-9_./+-]")
    set(_exec "\"${_exec}\"")
  endif()
  file(READ "${_entry}" _entry_text)
  string(REPLACE "\nExec=ostrel_io_desktop " "\nExec=${_exec} " _entry_text "${_entry_text}")
  file(WRITE "${_entry}" "${_entry_text}")
endif()

find_program(_ostrel_update_desktop_database update-desktop-database)
if(_ostrel_update_desktop_database)
  execute_process(COMMAND "${_ostrel_update_desktop_database}" -q "${_prefix}/share/applications"
    RESULT_VARIABLE _udd_result)
  if(NOT _udd_result EQUAL 0)
    message(WARNING "update-desktop-database failed on ${_prefix}/share/applications")
  endif()
else()
  message(WARNING "update-desktop-database not found: \"ostrel:\" links find no handler (install desktop-file-utils)")
endif()

if("$ENV{DESTDIR}" STREQUAL "")
  find_program(_ostrel_xdg_mime xdg-mime)
  if(_ostrel_xdg_mime)
    execute_process(COMMAND "${_ostrel_xdg_mime}" default io.ostrel.desktop.desktop x-scheme-handler/ostrel
      RESULT_VARIABLE _mime_result)
    if(NOT _mime_result EQUAL 0)
      message(WARNING "xdg-mime could not make the desktop the default handler of \"ostrel:\" links")
    endif()
  endif()
endif()
