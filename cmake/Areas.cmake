# corvantis_area(<name> [AREAS area...] [PUBLIC_DEPS target...] [EXCLUDE file...])
# Builds every .cpp in src/<name>/ into the static library corvantis_<name>, linked with the areas
# it includes (AREAS, exactly those: the area graph test holds them to the includes) and with
# outside libraries (PUBLIC_DEPS). An area without sources yet becomes an interface library, so
# that its dependants link unchanged.
set(CORVANTIS_AREA_LIBRARIES "" CACHE INTERNAL "")
set(CORVANTIS_AREAS "" CACHE INTERNAL "")
set_property(GLOBAL PROPERTY CORVANTIS_AREA_LINKS "")

function(corvantis_area name)
  cmake_parse_arguments(AREA "" "" "AREAS;PUBLIC_DEPS;EXCLUDE" ${ARGN})
  foreach(area IN LISTS AREA_AREAS)
    list(APPEND AREA_PUBLIC_DEPS corvantis_${area})
  endforeach()
  list(JOIN AREA_AREAS " " linked)
  set_property(GLOBAL APPEND PROPERTY CORVANTIS_AREA_LINKS "${name}: ${linked}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  foreach(ex IN LISTS AREA_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "/${ex}$")
  endforeach()
  set(lib corvantis_${name})
  if(sources)
    add_library(${lib} STATIC ${sources})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${lib} PUBLIC ${AREA_PUBLIC_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${lib} INTERFACE ${AREA_PUBLIC_DEPS})
  endif()
  set(CORVANTIS_AREA_LIBRARIES ${CORVANTIS_AREA_LIBRARIES} ${lib} CACHE INTERNAL "")
  set(CORVANTIS_AREAS ${CORVANTIS_AREAS} ${name} CACHE INTERNAL "")
endfunction()

# One GoogleTest executable per area with tests in tests/<area>/, registered with CTest.
# Shared test helpers live in tests/support/ and are linked into every suite.
function(corvantis_area_tests)
  file(GLOB support_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
  if(support_sources)
    add_library(corvantis_test_support STATIC ${support_sources})
    target_include_directories(corvantis_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(corvantis_test_support PUBLIC corvantis_platform GTest::gtest)
  endif()
  foreach(name IN LISTS CORVANTIS_AREAS)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
    # Tests in webkit/ and gtk/ folders need a display and GTK: they build into webkit_tests and
    # gtk_tests.
    list(FILTER sources EXCLUDE REGEX "/tests/${name}/(.*/)?(webkit|gtk)/")
    if(NOT sources)
      continue()
    endif()
    set(exe ${name}_tests)
    add_executable(${exe} ${sources})
    target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${exe} PRIVATE ${CORVANTIS_AREA_LIBRARIES} GTest::gtest GTest::gmock)
    if(support_sources)
      target_link_libraries(${exe} PRIVATE corvantis_test_support)
    endif()
    target_compile_definitions(${exe} PRIVATE
      CORVANTIS_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      CORVANTIS_BINARY_DIR="${PROJECT_BINARY_DIR}"
      CORVANTIS_BUNDLE_DIR="${CORVANTIS_BUNDLE_DIR}")
    add_dependencies(${exe} corvantis_bundle)
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
    # The sanitizers' other options are compiled into TestMain.cpp.
    corvantis_test_environment(${exe}
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp")
  endforeach()
endfunction()

# corvantis_test_environment(<target> <VAR=value>...)
# Gives every test that gtest_discover_tests found in <target> these environment variables.
# gtest_discover_tests flattens its PROPERTIES into one list on the way to CTest, so that
# ENVIRONMENT "A=1;B=2" arrives as ENVIRONMENT "A=1" and a property named "B=2", whatever the
# escaping: the variables are set instead by a script CTest includes after the target's list.
# REQUIRES: called after the target's gtest_discover_tests, in the same directory.
function(corvantis_test_environment target)
  list(JOIN ARGN ";" variables)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake")
  file(WRITE "${script}"
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT [==[${variables}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# The area graph test: every include of an area's header, in src/ and tests/, follows the
# order of areas, forms no cycle and is matched by the areas each library links.
function(corvantis_area_graph_test)
  get_property(links GLOBAL PROPERTY CORVANTIS_AREA_LINKS)
  list(JOIN links "\n" text)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/area-links.txt CONTENT "${text}\n")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(checker ${PROJECT_SOURCE_DIR}/cmake/check-area-graph.py)
  add_test(NAME area_graph
    COMMAND Python3::Interpreter ${checker}
      --source-dir ${PROJECT_SOURCE_DIR} --links ${PROJECT_BINARY_DIR}/area-links.txt)
  add_test(NAME area_graph.refusals
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/cmake/check_area_graph_test.py)
  set_tests_properties(area_graph.refusals PROPERTIES ENVIRONMENT "AREA_GRAPH_CHECKER=${checker}")
endfunction()

# Checks that every suite's tests carry all the environment variables the suite gives them.
function(corvantis_test_environment_check)
  add_test(NAME test_environment
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/cmake/check_test_environment.py)
  set_tests_properties(test_environment PROPERTIES ENVIRONMENT
    "CTEST_COMMAND=${CMAKE_CTEST_COMMAND};BUILD_DIR=${PROJECT_BINARY_DIR};SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
