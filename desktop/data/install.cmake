# Run by `cmake --install` once the package's files are in place.
#
# The desktop starts the server and the relay agent from its own directory
# and looks for the PostgreSQL programs in resources/postgres there, so they
# all live in lib/ostrel-io; bin/ostrel_io_desktop is a link to the program
# (the program finds its directory through the link). resources/postgres
# links to the installed PostgreSQL and its pgvector extension, arranged by
# scripts/pg-home (OSTREL_PG_HOME_SCRIPT). Then the desktop entry becomes the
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
