// Process entry: the projection worker role is recognised first, otherwise the application starts.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dudodozo-native-mcp-projection-worker") == 0) {
            std::fprintf(stderr, "corvantis: the projection worker is not available in this build\n");
            return 2;
        }
    }
    return 0;
}
