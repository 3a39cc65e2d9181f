// Prints kestrel-cli's documented options, one a line, for man_page_check.
#include <cstdio>

#include "kestrel/cli/Options.h"

int main() {
    for (const std::string &name : kestrel::cli::DocumentedOptions())
        std::printf("%s\n", name.c_str());
}
