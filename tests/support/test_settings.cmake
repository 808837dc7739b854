# The test settings from test_settings.env: NIMBREL_TEST_ENVIRONMENT holds
# them as NAME=value for env, NIMBREL_TEST_DEFINITIONS as compile
# definitions for test_environment.h.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/test_settings.env NIMBREL_TEST_ENVIRONMENT REGEX "^NIMBREL_")
set(NIMBREL_TEST_DEFINITIONS)
foreach(setting ${NIMBREL_TEST_ENVIRONMENT})
  string(REGEX MATCH "^NIMBREL_([A-Z_]+)=(.*)$" matched "${setting}")
  list(APPEND NIMBREL_TEST_DEFINITIONS "NIMBREL_TEST_${CMAKE_MATCH_1}=\"${CMAKE_MATCH_2}\"")
endforeach()
