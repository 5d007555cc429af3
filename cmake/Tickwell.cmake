# tickwell.node: the Node-API clock addon. It is loaded into a Node.js process that carries no
# sanitizer runtime, so it is built without the sanitizers, and it exports only its two entry
# points; the Node-API functions are resolved from the loading process at load time.
find_path(NODE_API_INCLUDE_DIR node_api.h PATH_SUFFIXES node REQUIRED)
find_program(NODE_EXECUTABLE NAMES node nodejs REQUIRED)

add_library(tickwell MODULE ${PROJECT_SOURCE_DIR}/src/clockaddon/tickwell.c)
set_target_properties(tickwell PROPERTIES
  PREFIX "" SUFFIX ".node"
  C_STANDARD 11 C_VISIBILITY_PRESET hidden
  COMPILE_OPTIONS "-Wall;-Wextra" LINK_OPTIONS "")
target_include_directories(tickwell PRIVATE ${PROJECT_SOURCE_DIR}/src ${NODE_API_INCLUDE_DIR})

if(CORVANTIS_TESTS)
  add_test(NAME tickwell.node
    COMMAND ${NODE_EXECUTABLE} --test ${PROJECT_SOURCE_DIR}/tests/clockaddon/tickwell.test.js)
  set_tests_properties(tickwell.node PROPERTIES
    ENVIRONMENT "TICKWELL_ADDON=$<TARGET_FILE:tickwell>")
endif()
