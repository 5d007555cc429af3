# The WebKitGTK implementation of platform::web, kept out of corvantis_platform so that nothing
# else links GTK: the library corvantis_platform_webkit, our web-process extension (installed in
# the bundle's Contents/PlugIns/web/), and the tests that need a display (webkit_tests, from the webkit/ folders of the test suites).
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkitgtk-6.0)
pkg_check_modules(WEBKIT_EXTENSION REQUIRED IMPORTED_TARGET webkitgtk-web-process-extension-6.0)

add_library(corvantis_platform_webkit STATIC
  ${PROJECT_SOURCE_DIR}/src/platform/web/webkit/WebKitWebEngine.cpp)
target_include_directories(corvantis_platform_webkit PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(corvantis_platform_webkit PUBLIC corvantis_platform PkgConfig::WEBKITGTK)

# Loaded into WebKit's web processes, which are not built with sanitizers: neither is it.
add_library(corvantis_web_extension MODULE
  ${PROJECT_SOURCE_DIR}/src/platform/web/webkit/extension/CorvantisWebExtension.cpp)
set_property(TARGET corvantis_web_extension PROPERTY COMPILE_OPTIONS -Wall -Wextra)
set_property(TARGET corvantis_web_extension PROPERTY LINK_OPTIONS "")
target_link_libraries(corvantis_web_extension PRIVATE PkgConfig::WEBKIT_EXTENSION)
set_target_properties(corvantis_web_extension PROPERTIES
  OUTPUT_NAME corvantis-web-extension
  LIBRARY_OUTPUT_DIRECTORY ${CORVANTIS_BUNDLE_DIR}/Contents/PlugIns/web)
add_dependencies(corvantis_bundle corvantis_web_extension)

if(CORVANTIS_TESTS)
  # The tests of each area that need a real web view live in a webkit/ folder of its suite.
  file(GLOB_RECURSE webkit_test_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/*.cpp)
  list(FILTER webkit_test_sources INCLUDE REGEX "/webkit/[^/]*\\.cpp$")
  if(webkit_test_sources)
    add_executable(webkit_tests ${webkit_test_sources})
    target_include_directories(webkit_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(webkit_tests PRIVATE corvantis_platform_webkit ${CORVANTIS_AREA_LIBRARIES}
                                               corvantis_test_support GTest::gtest)
    target_compile_definitions(webkit_tests PRIVATE
      CORVANTIS_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      CORVANTIS_BUNDLE_DIR="${CORVANTIS_BUNDLE_DIR}")
    add_dependencies(webkit_tests corvantis_bundle)
    # GTK and WebKit keep process-lifetime allocations that the leak checker would report.
    gtest_discover_tests(webkit_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES RUN_SERIAL FALSE LABELS display)
    corvantis_test_environment(webkit_tests "ASAN_OPTIONS=detect_leaks=0"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1" "GTK_A11Y=none")
  endif()
endif()
