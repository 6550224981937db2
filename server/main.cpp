#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "-V") == 0 || std::strcmp(argv[1], "--version") == 0)) {
        std::printf("corvanta-server 0.13.1\n");
        return 0;
    }
    std::fprintf(stderr, "corvanta-server: serving is not built yet\n");
    return 1;
}
