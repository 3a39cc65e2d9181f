// Prints the keys the station file's reader takes ("station.name", ...), one a line, for
// man_page_check.
#include <cstdio>

#include "kestrel/station/Station.h"

int main() {
    for (const std::string &key : kestrel::station::StationKeys())
        std::printf("%s\n", key.c_str());
}
