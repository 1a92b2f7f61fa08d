# cmake -DSOURCE=<repository> -DSCRATCH=<folder> -DGENERATOR=<generator> -P adb_version_test.cmake
# Configuring stops with one message naming the package to install when the adb
# to put beside the program cannot pair (older than 30) or is missing.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})

# Stand-ins that print what adb 29 and adb 34 print for `adb version`.
foreach(_v 29.0.6 34.0.5)
  file(WRITE ${SCRATCH}/adb-${_v}.in
       "#!/bin/sh\nprintf 'Android Debug Bridge version 1.0.41\\nVersion ${_v}-debian\\nInstalled as %s\\n' \"$0\"\n")
  file(COPY_FILE ${SCRATCH}/adb-${_v}.in ${SCRATCH}/adb-${_v})
  file(CHMOD ${SCRATCH}/adb-${_v} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()

function(configure_with adb expect_ok what)
  set(_tree ${SCRATCH}/tree)
  file(REMOVE_RECURSE ${_tree})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${_tree} -G ${GENERATOR} -DZORV_TESTS=OFF -DZORV_BENCH=OFF
                          -DZORV_SYSTEM_ADB=${adb}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expect_ok)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${what}: configuring failed\n${out}")
    endif()
    return()
  endif()
  if(rc EQUAL 0)
    message(FATAL_ERROR "${what}: configuring went through\n${out}")
  endif()
  string(REGEX MATCHALL "CMake Error" _errors "${out}")
  list(LENGTH _errors _count)
  if(NOT _count EQUAL 1)
    message(FATAL_ERROR "${what}: expected one message, got ${_count}\n${out}")
  endif()
  # The message is wrapped at spaces.
  string(REGEX REPLACE "[ \n]+" " " _flat "${out}")
  string(FIND "${_flat}" "install the Debian package adb, version 34 or later" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "${what}: the message does not name the package\n${out}")
  endif()
endfunction()

configure_with(${SCRATCH}/adb-29.0.6 FALSE "adb 29")
configure_with(${SCRATCH}/no-such-adb FALSE "no adb")
configure_with(${SCRATCH}/adb-34.0.5 TRUE "adb 34")
file(REMOVE_RECURSE ${SCRATCH})
