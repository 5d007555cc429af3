# Lays out build/Corvantis.app/Contents/ the way the application expects its bundle:
#   MacOS/corvantis   the executable
#   Info.plist        the info dictionary, installation keys with their defaults
#   Resources/kit/    the toolkit payload, copied from toolkit/
set(CORVANTIS_BUNDLE_DIR ${PROJECT_BINARY_DIR}/Corvantis.app CACHE INTERNAL "")
set(contents ${CORVANTIS_BUNDLE_DIR}/Contents)

set(CORVANTIS_BUNDLE_IDENTIFIER "eu.tovrik.corvantis.mac")
set(CORVANTIS_SHORT_VERSION "${PROJECT_VERSION}")
set(CORVANTIS_BUILD_VERSION "1")
configure_file(${PROJECT_SOURCE_DIR}/src/app/Info.plist.in ${contents}/Info.plist @ONLY)

add_executable(corvantis ${PROJECT_SOURCE_DIR}/src/app/main.cpp)
target_link_libraries(corvantis PRIVATE ${CORVANTIS_AREA_LIBRARIES})
set_target_properties(corvantis PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${contents}/MacOS)

file(GLOB_RECURSE toolkit_files CONFIGURE_DEPENDS LIST_DIRECTORIES false
  RELATIVE ${PROJECT_SOURCE_DIR}/toolkit ${PROJECT_SOURCE_DIR}/toolkit/*)
set(kit_outputs "")
foreach(rel IN LISTS toolkit_files)
  set(out ${contents}/Resources/kit/${rel})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/toolkit/${rel} ${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/toolkit/${rel}
    COMMENT "kit: ${rel}" VERBATIM)
  list(APPEND kit_outputs ${out})
endforeach()
add_custom_target(corvantis_bundle ALL DEPENDS corvantis ${kit_outputs})
