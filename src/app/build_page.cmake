# cmake -DWEB=<web folder> -DOUT=<output folder> -DPLACEHOLDER=<folder> -P build_page.cmake
# Builds the page with Vite into OUT; without the page's packages, or when the
# build fails, OUT gets the placeholder page instead.
set(_built FALSE)
find_program(_npm npm)
if(_npm AND EXISTS ${WEB}/package.json AND EXISTS ${WEB}/node_modules/.bin/vite)
  execute_process(COMMAND ${_npm} --prefix ${WEB} run build --silent -- --outDir ${OUT} --emptyOutDir
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(_rc EQUAL 0 AND EXISTS ${OUT}/index.html)
    set(_built TRUE)
  else()
    message(WARNING "the page did not build (${_rc}); embedding the placeholder page\n${_out}\n${_err}")
  endif()
else()
  message(STATUS "page packages not installed; embedding the placeholder page")
endif()
if(NOT _built)
  file(REMOVE_RECURSE ${OUT})
  file(COPY ${PLACEHOLDER}/ DESTINATION ${OUT})
endif()
