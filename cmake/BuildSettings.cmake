# Deployment data that belongs to the build. Release builds keep the maker's
# values; test builds point them at loopback peers.
set(ZORV_ANALYTICS_HOST "analytics.zorv.example" CACHE STRING "Analytics service host name")
set(ZORV_ANALYTICS_MEASUREMENT_ID "G-QJ4TW8KP2M" CACHE STRING "Analytics measurement id")
set(ZORV_ANALYTICS_API_SECRET "Kq7mPzL2vXw9-bNc4RtYhE" CACHE STRING "Analytics API secret")
set(ZORV_FEEDBACK_DSN "https://5c0e8f3a2b7d4e19a6c1d8f0b3e7a924@feedback.zorv.example/6" CACHE STRING "Crash-report DSN: https://<32-hex key>@<host>/6")
set(ZORV_FEEDBACK_PORT "0" CACHE STRING "Port of the crash-report endpoint; 0: the https default (test builds name a loopback port)")
if(NOT ZORV_FEEDBACK_PORT MATCHES "^(0|[1-9][0-9]*)$" OR ZORV_FEEDBACK_PORT GREATER 65535)
  message(FATAL_ERROR "ZORV_FEEDBACK_PORT must be a port number, not '${ZORV_FEEDBACK_PORT}'")
endif()
set(ZORV_TLS_CA_BUNDLE "" CACHE FILEPATH "Extra CA bundle trusted by the HTTPS client (test builds)")
set(ZORV_UPDATE_ENDPOINT "https://updates.zorv.example/api/v1/updates/assistant/{{target}}/{{arch}}/{{current_version}}?channel=official" CACHE STRING "Update endpoint template")
set(ZORV_UPDATE_PUBKEY "" CACHE STRING "Base64 of the minisign public-key file")
set(ZORV_LINK_WEBSITE "https://zorv.example/zh/" CACHE STRING "Brand link: product site")
set(ZORV_LINK_DOWNLOAD "https://zorv.example/zh/#download" CACHE STRING "Brand link: download section")
set(ZORV_LINK_COMMUNITY "https://community.zorv.example/invite" CACHE STRING "Brand link: community invitation")
set(ZORV_LINK_DOCS "https://docs.zorv.example/zh/guide/activation-tool" CACHE STRING "Brand link: setup guide")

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

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in ${PROJECT_BINARY_DIR}/generated/build_settings.hpp @ONLY)
