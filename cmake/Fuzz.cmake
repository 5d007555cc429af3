# Fuzz targets: each fuzz/<Name>Fuzz.cpp feeds one strict decoder (see fuzz/FuzzTarget.h).
# Every build makes fuzz_<name>_seeds, which runs the target over its seeds made by the project's
# own encoders; CTest runs it as fuzz.<name>, under the sanitizers of the build. With
# CORVANTIS_FUZZ (clang, scripts/fuzz.sh) the build also makes the libFuzzer program fuzz_<name>.
option(CORVANTIS_FUZZ "Build the libFuzzer programs (needs clang)" OFF)

file(GLOB fuzz_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*Fuzz.cpp)
foreach(src IN LISTS fuzz_sources)
  get_filename_component(stem ${src} NAME_WE)
  string(REGEX REPLACE "Fuzz$" "" camel ${stem})
  string(REGEX REPLACE "([a-z0-9])([A-Z])" "\\1_\\2" snake ${camel})
  string(TOLOWER ${snake} name)
  set(runner fuzz_${name}_seeds)
  add_executable(${runner} ${src} ${PROJECT_SOURCE_DIR}/fuzz/SeedRunner.cpp)
  target_include_directories(${runner} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${runner} PRIVATE corvantis_install)
  if(CORVANTIS_TESTS)
    add_test(NAME fuzz.${name} COMMAND ${runner})
    set_tests_properties(fuzz.${name} PROPERTIES
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp")
  endif()
  if(CORVANTIS_FUZZ)
    add_executable(fuzz_${name} ${src})
    target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(fuzz_${name} PRIVATE corvantis_install)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  endif()
endforeach()
