# cmake -DWEB=<web folder> -DOUT=<output folder> -DSETTINGS=<page settings JSON> -P build_page.cmake
# Type-checks the page and builds it with Vite into OUT, with the build
# settings' values from SETTINGS. Any failure stops the build; the page build's
# own errors are printed above the message. The build is the start page, one
# script and one stylesheet, the two named by their content hashes
# (web/vite.config.ts); the embedding step takes whatever files OUT holds.
file(REMOVE_RECURSE ${OUT})
find_program(_npm npm)
if(NOT _npm)
  message(FATAL_ERROR "the page cannot be built: npm is missing (scripts/setup installs it)")
endif()
foreach(_tool vite vue-tsc)
  if(NOT EXISTS ${WEB}/node_modules/.bin/${_tool})
    message(FATAL_ERROR "the page cannot be built: its npm packages are not installed in ${WEB}/node_modules "
                        "(scripts/setup installs them)")
  endif()
endforeach()
set(ENV{ZORV_PAGE_SETTINGS} ${SETTINGS})
execute_process(COMMAND ${_npm} --prefix ${WEB} run typecheck --silent RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "the page did not build: its type check failed (${_rc})")
endif()
execute_process(COMMAND ${_npm} --prefix ${WEB} run build --silent -- --outDir ${OUT} --emptyOutDir --logLevel warn
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  file(REMOVE_RECURSE ${OUT})
  message(FATAL_ERROR "the page did not build: Vite failed (${_rc})")
endif()
foreach(_f index.html assets/index-*.js assets/index-*.css)
  file(GLOB _found RELATIVE ${OUT} ${OUT}/${_f})
  list(LENGTH _found _count)
  if(NOT _count EQUAL 1)
    file(REMOVE_RECURSE ${OUT})
    message(FATAL_ERROR "the page build made ${_count} files ${_f}, not one")
  endif()
endforeach()
