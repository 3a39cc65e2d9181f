// Holds a shared simulated line loaded for as long as its standard input stays open, so the
// line outlives the programs a test kills on it; at the end of its input it ends, and the
// simulated library writes the whole line's report (KESTREL_SIM_REPORT) as it is unloaded.
// Usage: kestrel_line_member <path of the simulated libcomm.so>
#include <cstdio>

#include <dlfcn.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s LIBCOMM\n", argv[0]);
        return 2;
    }
    void *library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return 1;
    }
    // Joined: say so, then wait for the end of the input.
    std::fputs("joined\n", stdout);
    std::fflush(stdout);
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0; // the library's destructor writes the report at exit
}
