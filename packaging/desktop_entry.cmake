# Installs the desktop entry from its template with the installed program in
# its Exec line (run at install time).
#   ZORV_ENTRY_TEMPLATE; ZORV_ENTRY_OUTPUT, the entry's file (DESTDIR included);
#   ZORV_PROGRAM, the program's absolute path once installed
if(NOT IS_ABSOLUTE "${ZORV_PROGRAM}")
  message(FATAL_ERROR "the install prefix must be an absolute path: ${ZORV_PROGRAM}")
endif()
if(ZORV_PROGRAM MATCHES "[\n\r\t]")
  message(FATAL_ERROR "a desktop entry cannot name a program whose path holds a line break or tab: ${ZORV_PROGRAM}")
endif()

# The Exec line: a path with a reserved character is quoted, with \ " ` $
# escaped inside the quotes; % is doubled (a field code otherwise).
set(_exec "${ZORV_PROGRAM}")
if(_exec MATCHES "[ \"'\\\\><~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\" _exec "${_exec}")
  string(REPLACE "\"" "\\\"" _exec "${_exec}")
  string(REPLACE "`" "\\`" _exec "${_exec}")
  string(REPLACE "$" "\\$" _exec "${_exec}")
  set(_exec "\"${_exec}\"")
endif()
string(REPLACE "%" "%%" _exec "${_exec}")
# The value is a desktop-entry string, in which a backslash is written twice.
string(REPLACE "\\" "\\\\" _exec "${_exec}")

set(ZORV_EXEC "${_exec}")
message(STATUS "Installing: ${ZORV_ENTRY_OUTPUT}")
configure_file("${ZORV_ENTRY_TEMPLATE}" "${ZORV_ENTRY_OUTPUT}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${ZORV_ENTRY_OUTPUT}")
