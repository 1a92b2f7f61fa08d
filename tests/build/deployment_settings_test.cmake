# cmake -DSOURCE=<repository> -DSCRATCH=<folder> -DGENERATOR=<generator> -P deployment_settings_test.cmake
# A release build with placeholder or missing deployment values stops at
# configuring with one message naming each; with other values it configures,
# and the page it builds shows them.
set(_tree ${SCRATCH}/tree)
set(_configure ${CMAKE_COMMAND} -S ${SOURCE} -B ${_tree} -G ${GENERATOR} -DZORV_TESTS=OFF -DZORV_BENCH=OFF
    -DZORV_RELEASE=ON)
file(REMOVE_RECURSE ${SCRATCH})

# The defaults, a test switch and one value still on the placeholder domain.
execute_process(COMMAND ${_configure} -DZORV_AUTOMATION=ON -DZORV_LINK_DOCS=https://docs.zorv.example/en/
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "a release with placeholders configured\n${out}")
endif()
string(REGEX MATCHALL "CMake Error" _errors "${out}")
list(LENGTH _errors _count)
if(NOT _count EQUAL 1)
  message(FATAL_ERROR "expected one message, got ${_count}\n${out}")
endif()
foreach(_line
    "ZORV_ANALYTICS_HOST still holds its placeholder" "ZORV_ANALYTICS_MEASUREMENT_ID still holds its placeholder"
    "ZORV_ANALYTICS_API_SECRET still holds its placeholder" "ZORV_FEEDBACK_DSN still holds its placeholder"
    "ZORV_UPDATE_ENDPOINT still holds its placeholder" "ZORV_UPDATE_PUBKEY is not set"
    "ZORV_LINK_WEBSITE still holds its placeholder" "ZORV_LINK_DOWNLOAD still holds its placeholder"
    "ZORV_LINK_COMMUNITY still holds its placeholder" "ZORV_LINK_DOCS names the placeholder domain zorv.example"
    "ZORV_COMMUNITY_GROUP still holds its placeholder" "ZORV_AUTOMATION is ON")
  string(FIND "${out}" "${_line}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "the message does not say '${_line}'\n${out}")
  endif()
endforeach()
if(out MATCHES "SLOGAN")
  message(FATAL_ERROR "the slogans have real defaults and are not placeholders\n${out}")
endif()

# Other values for every setting; the slogans hold characters that JSON escapes.
file(REMOVE_RECURSE ${_tree})
set(_slogan_zh "另一句口号：“稳定”，\\ 放心。")
set(_slogan_en "Another \"slogan\" \\ for the test")
execute_process(COMMAND ${_configure} -DZORV_AUTOMATION=OFF -DZORV_VERSION_OVERRIDE=2.3.4
                        -DZORV_ANALYTICS_HOST=analytics.other.test -DZORV_ANALYTICS_MEASUREMENT_ID=G-TEST
                        -DZORV_ANALYTICS_API_SECRET=secret
                        -DZORV_FEEDBACK_DSN=https://00000000000000000000000000000000@feedback.other.test/6
                        "-DZORV_UPDATE_ENDPOINT=https://updates.other.test/{{target}}/{{arch}}/{{current_version}}"
                        -DZORV_UPDATE_PUBKEY=dW50cnVzdGVkIGNvbW1lbnQ=
                        -DZORV_LINK_WEBSITE=https://www.other.test/zh/
                        -DZORV_LINK_DOWNLOAD=https://www.other.test/zh/#download
                        -DZORV_LINK_COMMUNITY=https://community.other.test/join
                        -DZORV_LINK_DOCS=https://docs.other.test/guide -DZORV_COMMUNITY_GROUP=424242
                        "-DZORV_SLOGAN_ZH=${_slogan_zh}" "-DZORV_SLOGAN_EN=${_slogan_en}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a release with every value given did not configure\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${_tree} --target zorv_page
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the page did not build\n${out}")
endif()

# The built script (named by its content hash) holds the values and none of the placeholders.
file(GLOB _scripts ${_tree}/page/assets/index-*.js)
list(LENGTH _scripts _count)
if(NOT _count EQUAL 1)
  message(FATAL_ERROR "the page build left ${_count} scripts: ${_scripts}")
endif()
file(READ ${_scripts} _script)
foreach(_value "2.3.4" "www.other.test" "https://community.other.test/join" "https://docs.other.test/guide" "424242")
  string(FIND "${_script}" "${_value}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "the page script lacks ${_value}")
  endif()
endforeach()
foreach(_placeholder "zorv.example" "812345670")
  string(FIND "${_script}" "${_placeholder}" _at)
  if(NOT _at EQUAL -1)
    message(FATAL_ERROR "the page script still holds ${_placeholder}")
  endif()
endforeach()

# The page shows them: the brand dialog's test with this build's values.
execute_process(COMMAND ${CMAKE_COMMAND} -E env ZORV_PAGE_SETTINGS=${_tree}/generated/page-settings.json
                        ${SOURCE}/web/node_modules/.bin/vitest run tests/unit/buildSettings.test.ts
                WORKING_DIRECTORY ${SOURCE}/web RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the page does not show the build's values\n${out}")
endif()
file(REMOVE_RECURSE ${SCRATCH})
