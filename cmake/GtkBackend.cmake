# The GTK 4 backend of the interface layer (src/platform/ui/gtk/), kept out of corvantis_platform
# so that the headless tests never link GTK: the library corvantis_platform_gtk, which also hosts
# the WebKitGTK view, and its tests that need a display (gtk_tests, from the gtk/ folders of the
# test suites), run under the test script's Xvfb and D-Bus session.
pkg_check_modules(GTK4 REQUIRED IMPORTED_TARGET gtk4 gtk4-x11 x11)

file(GLOB gtk_backend_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/ui/gtk/*.cpp)
add_library(corvantis_platform_gtk STATIC ${gtk_backend_sources})
target_include_directories(corvantis_platform_gtk PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(corvantis_platform_gtk PUBLIC corvantis_platform corvantis_platform_webkit
                                                    PkgConfig::GTK4)

if(CORVANTIS_TESTS)
  pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2)
  file(GLOB_RECURSE gtk_test_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/*.cpp)
  list(FILTER gtk_test_sources INCLUDE REGEX "/tests/(.*/)?gtk/[^/]*\\.cpp$")
  # The accessibility probe reads the tests' windows over AT-SPI from another process.
  list(FILTER gtk_test_sources EXCLUDE REGEX "/gtk/AtspiProbe\\.cpp$")
  if(gtk_test_sources)
    add_executable(atspi_probe ${PROJECT_SOURCE_DIR}/tests/platform/ui/gtk/AtspiProbe.cpp)
    target_link_libraries(atspi_probe PRIVATE PkgConfig::ATSPI PkgConfig::GLIB)
    # The application's launch on screen uses the app suite's bundle fixture.
    list(APPEND gtk_test_sources ${PROJECT_SOURCE_DIR}/tests/app/BundleFixture.cpp)
    add_executable(gtk_tests ${gtk_test_sources})
    target_include_directories(gtk_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(gtk_tests PRIVATE corvantis_platform_gtk ${CORVANTIS_AREA_LIBRARIES}
                                            corvantis_test_support GTest::gtest)
    target_compile_definitions(gtk_tests PRIVATE
      CORVANTIS_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      CORVANTIS_BUNDLE_DIR="${CORVANTIS_BUNDLE_DIR}"
      CORVANTIS_ATSPI_PROBE="$<TARGET_FILE:atspi_probe>")
    add_dependencies(gtk_tests corvantis_bundle atspi_probe)
    # Each test drives the display with real input and screenshots: it runs alone, so that no
    # other test's window takes the pointer, the keyboard or the screen. GTK keeps
    # process-lifetime allocations that the leak checker would report.
    gtest_discover_tests(gtk_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS display RUN_SERIAL TRUE)
    corvantis_test_environment(gtk_tests "ASAN_OPTIONS=detect_leaks=0")
  endif()
endif()

# The application shows its windows through the backend.
target_link_libraries(corvantis PRIVATE corvantis_platform_gtk)
