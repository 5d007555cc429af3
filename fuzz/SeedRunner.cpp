// The seed runner of one fuzz target (see FuzzTarget.h). Without arguments it runs the target's
// entry over each seed and over a few damaged copies of it (cut short, one byte changed), so that
// the sanitizers of an ordinary build check the decoder on every run of the test suite. With
// --write <folder> it writes the seeds there, as the starting corpus of scripts/fuzz.sh. Any other
// arguments are files to replay, such as a crash input libFuzzer left behind.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "FuzzTarget.h"

namespace {

using dudodozo::platform::Bytes;

void run(const Bytes& bytes) {
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

// The seed and copies a careless writer or a torn file could leave: cut at several lengths, and
// with single bytes replaced by characters that change what a decoder sees.
void runWithDamage(const Bytes& seed) {
    run(seed);
    for (std::size_t cut : {std::size_t{0}, seed.size() / 3, seed.size() / 2, seed.size() - 1}) {
        if (cut < seed.size()) run(Bytes(seed.begin(), seed.begin() + cut));
    }
    const std::size_t step = seed.size() / 16 + 1;
    for (std::size_t at = 0; at < seed.size(); at += step) {
        for (std::uint8_t replacement : {0x00, 0x22, 0x7b, 0xff}) {
            Bytes damaged = seed;
            damaged[at] = replacement;
            run(damaged);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto seeds = dudodozo::fuzz::fuzzSeeds();
    if (seeds.empty()) {
        std::fprintf(stderr, "no seeds\n");
        return 1;
    }
    if (argc == 3 && std::string(argv[1]) == "--write") {
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            std::ofstream out(std::string(argv[2]) + "/seed-" + std::to_string(i),
                              std::ios::binary);
            out.write(reinterpret_cast<const char*>(seeds[i].data()),
                      static_cast<std::streamsize>(seeds[i].size()));
            if (!out) return 1;
        }
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        run(Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    for (const Bytes& seed : seeds)
        runWithDamage(seed);
    std::printf("%zu seeds run\n", seeds.size());
    return 0;
}
