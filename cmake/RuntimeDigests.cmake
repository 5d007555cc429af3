# The application accepts exactly one toolkit runtime release for authored renders: it compiles in
# the SHA-256 of toolkit/template/deck-runtime.js and of the render kernel cut from it (the text
# from the kernel's start marker up to, not including, "  Dudodozo.declaredHTMLIDs=", followed by
# "\n})(globalThis);\n"). Both are computed here from the file, at configure time, and re-computed
# whenever the file changes.
set(runtime_file ${PROJECT_SOURCE_DIR}/toolkit/template/deck-runtime.js)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${runtime_file})

file(SHA256 ${runtime_file} CORVANTIS_RUNTIME_SHA256)
file(READ ${runtime_file} runtime_text)
set(kernel_start "/* Contextual clone identity surgery. Pure lexical spans; no IO. */")
set(kernel_end "  Dudodozo.declaredHTMLIDs=")
string(FIND "${runtime_text}" "${kernel_start}" start_first)
string(FIND "${runtime_text}" "${kernel_start}" start_last REVERSE)
string(FIND "${runtime_text}" "${kernel_end}" end_first)
string(FIND "${runtime_text}" "${kernel_end}" end_last REVERSE)
if(start_first EQUAL -1 OR end_first EQUAL -1 OR NOT start_first EQUAL start_last
   OR NOT end_first EQUAL end_last OR NOT start_first LESS end_first)
  message(FATAL_ERROR "deck-runtime.js: the render kernel's markers are missing, repeated or out of order")
endif()
math(EXPR kernel_length "${end_first} - ${start_first}")
string(SUBSTRING "${runtime_text}" ${start_first} ${kernel_length} kernel_text)
string(SHA256 CORVANTIS_KERNEL_SHA256 "${kernel_text}\n})(globalThis);\n")

file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/store/RuntimeDigests.h CONTENT
"// Generated from toolkit/template/deck-runtime.js by cmake/RuntimeDigests.cmake. Do not edit.
#pragma once

namespace dudodozo::RuntimeDigests {

// SHA-256 of the whole deck-runtime.js the application ships.
inline constexpr const char* kRuntimeSHA256 = \"${CORVANTIS_RUNTIME_SHA256}\";
// SHA-256 of the render kernel text cut from it.
inline constexpr const char* kKernelSHA256 = \"${CORVANTIS_KERNEL_SHA256}\";

}  // namespace dudodozo::RuntimeDigests
")
