# cmake -DSOURCE=<repository> -DSCRATCH=<folder> -DSETTINGS=<page settings JSON> -P page_failures_test.cmake
# Builds broken copies of the page with the build's own page step: each one
# fails, shows the page build's error and leaves no page behind.
set(_web ${SCRATCH}/web)

# expect_failure(CASE PATTERN...): the page step fails and its output matches every PATTERN.
function(expect_failure case)
  execute_process(COMMAND ${CMAKE_COMMAND} -DWEB=${_web} -DOUT=${SCRATCH}/page -DSETTINGS=${SETTINGS}
                          -P ${SOURCE}/src/app/build_page.cmake
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0)
    message(FATAL_ERROR "${case}: the page step succeeded\n${out}")
  endif()
  foreach(pattern IN LISTS ARGN)
    if(NOT out MATCHES "${pattern}")
      message(FATAL_ERROR "${case}: the output does not match '${pattern}'\n${out}")
    endif()
  endforeach()
  if(EXISTS ${SCRATCH}/page)
    message(FATAL_ERROR "${case}: a page was left in ${SCRATCH}/page")
  endif()
  message(STATUS "${case}: fails as it should")
endfunction()

file(REMOVE_RECURSE ${SCRATCH})
file(COPY ${SOURCE}/web/ DESTINATION ${_web} PATTERN node_modules EXCLUDE PATTERN dist EXCLUDE)
# a page left by an earlier build must not survive a failed one
file(WRITE ${SCRATCH}/page/index.html "stale")
expect_failure("npm packages missing" "npm packages are not installed")

file(CREATE_LINK ${SOURCE}/web/node_modules ${_web}/node_modules SYMBOLIC)
file(READ ${_web}/src/settings.ts _settings)
file(APPEND ${_web}/src/settings.ts "export const broken: number = 'text'\n")
expect_failure("type error" "src/settings.ts.*error TS2322" "type check failed")

file(WRITE ${_web}/src/settings.ts "${_settings}")
file(READ ${_web}/index.html _index)
string(REPLACE "/src/main.ts" "/src/missing.ts" _index "${_index}")
file(WRITE ${_web}/index.html "${_index}")
expect_failure("Vite fails" "missing\\.ts" "Vite failed")

file(REMOVE_RECURSE ${SCRATCH})
