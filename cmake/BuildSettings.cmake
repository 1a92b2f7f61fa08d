# Deployment data that belongs to the build. cmake/deployment.json holds the
# default of every deployment value; the page build reads the same file when it
# runs outside CMake (tests, the development server). Release builds give the
# maker's values with -D; test builds point the peers at loopback.
file(READ ${CMAKE_CURRENT_LIST_DIR}/deployment.json _zorv_defaults)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/deployment.json)

# zorv_setting(NAME DOC): the cache variable NAME, by default its value in
# deployment.json.
function(zorv_setting name doc)
  string(JSON _default GET "${_zorv_defaults}" ${name})
  set(${name} "${_default}" CACHE STRING "${doc}")
  set(_zorv_default_${name} "${_default}" PARENT_SCOPE)
endfunction()

zorv_setting(ZORV_ANALYTICS_HOST "Analytics service host name")
zorv_setting(ZORV_ANALYTICS_MEASUREMENT_ID "Analytics measurement id")
zorv_setting(ZORV_ANALYTICS_API_SECRET "Analytics API secret")
zorv_setting(ZORV_FEEDBACK_DSN "Crash-report DSN: https://<32-hex key>@<host>/6")
zorv_setting(ZORV_UPDATE_ENDPOINT "Update endpoint template")
zorv_setting(ZORV_UPDATE_PUBKEY "Base64 of the minisign public-key file")
zorv_setting(ZORV_LINK_WEBSITE "Brand link: product site (its host is named in the page's brand failure text)")
zorv_setting(ZORV_LINK_DOWNLOAD "Brand link: download section")
zorv_setting(ZORV_LINK_COMMUNITY "Brand link: community invitation")
zorv_setting(ZORV_LINK_DOCS "Brand link: setup guide")
zorv_setting(ZORV_COMMUNITY_GROUP "Number of the community group, shown in the brand dialog")
zorv_setting(ZORV_SLOGAN_ZH "The product's slogan in the brand dialog, Chinese")
zorv_setting(ZORV_SLOGAN_EN "The product's slogan in the brand dialog, English")
# The maker's own values: their defaults are placeholders that a release must replace.
set(_zorv_maker_settings ZORV_ANALYTICS_HOST ZORV_ANALYTICS_MEASUREMENT_ID ZORV_ANALYTICS_API_SECRET
    ZORV_FEEDBACK_DSN ZORV_UPDATE_ENDPOINT ZORV_UPDATE_PUBKEY ZORV_LINK_WEBSITE ZORV_LINK_DOWNLOAD
    ZORV_LINK_COMMUNITY ZORV_LINK_DOCS ZORV_COMMUNITY_GROUP)

set(ZORV_FEEDBACK_PORT "0" CACHE STRING "Port of the crash-report endpoint; 0: the https default (test builds name a loopback port)")
if(NOT ZORV_FEEDBACK_PORT MATCHES "^(0|[1-9][0-9]*)$" OR ZORV_FEEDBACK_PORT GREATER 65535)
  message(FATAL_ERROR "ZORV_FEEDBACK_PORT must be a port number, not '${ZORV_FEEDBACK_PORT}'")
endif()
set(ZORV_TLS_CA_BUNDLE "" CACHE FILEPATH "Extra CA bundle trusted by the HTTPS client (test builds)")

# The version the program reports; empty: the project's version. Tests build a
# later release with it.
set(ZORV_VERSION_OVERRIDE "" CACHE STRING "Version of this build, when not the project's")
if(ZORV_VERSION_OVERRIDE)
  set(ZORV_VERSION "${ZORV_VERSION_OVERRIDE}")
else()
  set(ZORV_VERSION "${PROJECT_VERSION}")
endif()

foreach(_link ZORV_LINK_WEBSITE ZORV_LINK_DOWNLOAD ZORV_LINK_COMMUNITY ZORV_LINK_DOCS)
  if(NOT ${_link} MATCHES "^https://[^ ]+$")
    message(FATAL_ERROR "${_link} must be an HTTPS address: ${${_link}}")
  endif()
endforeach()
if(NOT ZORV_COMMUNITY_GROUP MATCHES "^[0-9]+$")
  message(FATAL_ERROR "ZORV_COMMUNITY_GROUP must be the group's number, not '${ZORV_COMMUNITY_GROUP}'")
endif()

# A build for users: configuring stops, naming every deployment value that is
# still missing or a placeholder, and every switch that only test builds use.
option(ZORV_RELEASE "A build for users: every deployment value must be the maker's own" OFF)
if(ZORV_RELEASE)
  set(_problems "")
  foreach(_name IN LISTS _zorv_maker_settings ITEMS ZORV_SLOGAN_ZH ZORV_SLOGAN_EN)
    if("${${_name}}" STREQUAL "")
      list(APPEND _problems "${_name} is not set")
    elseif(_name IN_LIST _zorv_maker_settings AND "${${_name}}" STREQUAL "${_zorv_default_${_name}}")
      list(APPEND _problems "${_name} still holds its placeholder")
    elseif("${${_name}}" MATCHES "zorv\\.example")
      list(APPEND _problems "${_name} names the placeholder domain zorv.example")
    endif()
  endforeach()
  if(ZORV_AUTOMATION)
    list(APPEND _problems "ZORV_AUTOMATION is ON (test builds only)")
  endif()
  if(NOT "${ZORV_TLS_CA_BUNDLE}" STREQUAL "")
    list(APPEND _problems "ZORV_TLS_CA_BUNDLE is set (test builds only)")
  endif()
  if(_problems)
    list(JOIN _problems "\n  " _text)
    message(FATAL_ERROR "ZORV_RELEASE is ON, but these build settings are not ready for a release:\n  ${_text}")
  endif()
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in ${PROJECT_BINARY_DIR}/generated/build_settings.hpp @ONLY)

# The values the page shows or uses, for the page build (src/app/build_page.cmake).
# The file is rewritten only when a value changes, and the page is rebuilt then.
function(zorv_json_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  string(REPLACE "\r" "\\r" value "${value}")
  string(REPLACE "\t" "\\t" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()
set(_page_settings "{}")
foreach(_name ZORV_VERSION ZORV_LINK_WEBSITE ZORV_LINK_DOWNLOAD ZORV_LINK_COMMUNITY ZORV_LINK_DOCS
        ZORV_COMMUNITY_GROUP ZORV_SLOGAN_ZH ZORV_SLOGAN_EN)
  zorv_json_string(_json "${${_name}}")
  string(JSON _page_settings SET "${_page_settings}" ${_name} "${_json}")
endforeach()
set(ZORV_PAGE_SETTINGS ${PROJECT_BINARY_DIR}/generated/page-settings.json)
set(_old "")
if(EXISTS ${ZORV_PAGE_SETTINGS})
  file(READ ${ZORV_PAGE_SETTINGS} _old)
endif()
if(NOT _old STREQUAL "${_page_settings}\n")
  file(WRITE ${ZORV_PAGE_SETTINGS} "${_page_settings}\n")
endif()
