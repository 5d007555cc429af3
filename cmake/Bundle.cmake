# Lays out build/Corvantis.app/Contents/ the way the application expects its bundle:
#   MacOS/corvantis   the executable
#   Info.plist        the info dictionary: installation keys with their defaults, and the toolkit
#                     release the bundle carries
#   Resources/kit/    the toolkit payload, laid out from toolkit/ with its release record
#
# cmake/generate-kit-release.py generates, in this order, the kit manifest, the release record
# and its digests, the identity the application compiles in and the Info.plist keys, from whatever
# files toolkit/ holds: a toolkit change never needs a hand-edited digest. It does need a new
# release sequence before it is shipped to anyone who installed the previous one, since two
# different releases under one sequence refuse to replace each other.
set(CORVANTIS_BUNDLE_DIR ${PROJECT_BINARY_DIR}/Corvantis.app CACHE INTERNAL "")
set(contents ${CORVANTIS_BUNDLE_DIR}/Contents)

set(CORVANTIS_BUNDLE_IDENTIFIER "eu.tovrik.corvantis.mac")
set(CORVANTIS_SHORT_VERSION "${PROJECT_VERSION}")

# The toolkit release this build ships.
set(CORVANTIS_KIT_RELEASE_SEQUENCE 5)
set(CORVANTIS_KIT_CHANNEL "stable")
set(CORVANTIS_KIT_SHELL_SERVER_PROTOCOL "1-1")
set(CORVANTIS_KIT_COORDINATOR_ABI "1-1")
set(CORVANTIS_KIT_TEMPLATE_VERSION "1")
set(CORVANTIS_KIT_RELEASE_DATE "2025-01-15")

add_executable(corvantis ${PROJECT_SOURCE_DIR}/src/app/main.cpp)
target_link_libraries(corvantis PRIVATE ${CORVANTIS_AREA_LIBRARIES})
set_target_properties(corvantis PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${contents}/MacOS)

file(GLOB_RECURSE toolkit_files CONFIGURE_DEPENDS LIST_DIRECTORIES false
  RELATIVE ${PROJECT_SOURCE_DIR}/toolkit ${PROJECT_SOURCE_DIR}/toolkit/*)
list(FILTER toolkit_files EXCLUDE REGEX "(^|/)(__pycache__|\\.DS_Store)(/|$)")
set(kit_dir ${contents}/Resources/kit)
set(kit_outputs ${kit_dir}/dudodozo-release.json ${kit_dir}/template/kit-manifest.json)
set(kit_inputs "")
foreach(rel IN LISTS toolkit_files)
  list(APPEND kit_outputs ${kit_dir}/${rel})
  list(APPEND kit_inputs ${PROJECT_SOURCE_DIR}/toolkit/${rel})
endforeach()
set(kit_identity_header ${PROJECT_BINARY_DIR}/generated/install/KitReleaseValues.h)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/kit-release.stamp
  BYPRODUCTS ${kit_outputs} ${kit_identity_header} ${contents}/Info.plist
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/generate-kit-release.py
    --toolkit ${PROJECT_SOURCE_DIR}/toolkit
    --kit ${kit_dir}
    --header ${kit_identity_header}
    --plist-in ${PROJECT_SOURCE_DIR}/src/app/Info.plist.in
    --plist-out ${contents}/Info.plist
    --define CORVANTIS_BUNDLE_IDENTIFIER=${CORVANTIS_BUNDLE_IDENTIFIER}
    --define CORVANTIS_SHORT_VERSION=${CORVANTIS_SHORT_VERSION}
    --sequence ${CORVANTIS_KIT_RELEASE_SEQUENCE}
    --channel ${CORVANTIS_KIT_CHANNEL}
    --shell-server ${CORVANTIS_KIT_SHELL_SERVER_PROTOCOL}
    --coordinator-abi ${CORVANTIS_KIT_COORDINATOR_ABI}
    --template-version ${CORVANTIS_KIT_TEMPLATE_VERSION}
    --release-date ${CORVANTIS_KIT_RELEASE_DATE}
    --display-version ${CORVANTIS_SHORT_VERSION}
  COMMAND ${CMAKE_COMMAND} -E touch ${PROJECT_BINARY_DIR}/kit-release.stamp
  DEPENDS ${kit_inputs} ${PROJECT_SOURCE_DIR}/cmake/generate-kit-release.py
          ${PROJECT_SOURCE_DIR}/src/app/Info.plist.in
  COMMENT "kit: toolkit payload, release record, compiled identity and Info.plist"
  VERBATIM)
add_custom_target(corvantis_kit_release DEPENDS ${PROJECT_BINARY_DIR}/kit-release.stamp)
# The installer compiles the release identity in.
add_dependencies(corvantis_install corvantis_kit_release)
add_custom_target(corvantis_bundle ALL DEPENDS corvantis corvantis_kit_release)
