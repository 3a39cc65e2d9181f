// Prints kestrel-report's options, one a line, for man_page_check.
#include <cstdio>

#include "kestrel/report/Options.h"

int main() {
    for (const std::string &name : kestrel::report::DocumentedOptions())
        std::printf("%s\n", name.c_str());
}
