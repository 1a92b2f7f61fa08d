# The adb put beside the program must be able to pair phones by wireless
# debugging, which `adb pair` does from platform-tools 30 on.
set(ZORV_ADB_PACKAGE_HINT
    "install the Debian package adb, version 34 or later (on Debian 12 from Debian's backports suite: apt-get install -t bookworm-backports adb; scripts/setup does this)")

# zorv_require_pairing_adb(PATH): stops configuring with one message when PATH is
# missing or is an adb older than 30.
function(zorv_require_pairing_adb adb)
  if(NOT adb OR NOT EXISTS "${adb}")
    message(FATAL_ERROR "adb not found: ${ZORV_ADB_PACKAGE_HINT}")
  endif()
  execute_process(COMMAND "${adb}" version OUTPUT_VARIABLE _out ERROR_QUIET RESULT_VARIABLE _rc TIMEOUT 20)
  string(REGEX MATCH "\nVersion ([0-9]+)\\.[0-9]+" _match "\n${_out}")
  set(_major "${CMAKE_MATCH_1}")
  if(NOT _rc EQUAL 0 OR _major STREQUAL "")
    message(FATAL_ERROR "${adb} does not say its version (adb version): ${ZORV_ADB_PACKAGE_HINT}")
  endif()
  if(_major LESS 30)
    message(FATAL_ERROR "${adb} is adb ${_major}, which cannot pair phones by wireless debugging: ${ZORV_ADB_PACKAGE_HINT}")
  endif()
endfunction()
