// A fuzz target: LLVMFuzzerTestOneInput hands arbitrary bytes to one strict decoder, which must
// answer a value or a refusal (never crash, leak or hang), and fuzzSeeds() answers a small corpus
// of valid inputs made by the project's own encoders. Each fuzz/<Name>Fuzz.cpp defines both.
//
// The same file builds two programs (cmake/Fuzz.cmake): fuzz_<name>, the libFuzzer program that
// scripts/fuzz.sh builds with clang, and fuzz_<name>_seeds (SeedRunner.cpp), which every build
// makes and CTest runs over the seeds under the sanitizers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace dudodozo::fuzz {

std::vector<platform::Bytes> fuzzSeeds();

inline platform::ByteView input(const std::uint8_t* data, std::size_t size) {
    return platform::ByteView(data, size);
}

}  // namespace dudodozo::fuzz
