// Opens one of Wine's HID devices through comm.dll and holds it, for the claim tests: prints
// "open 1" (or "open 0" when the open failed, with the error code) and then, for every line on
// standard input, "close" closes the device and prints "closed"; end of input ends the program.
//   windows_claim_holder <comm.dll> <vendor hex> <product hex>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv) {
    if (argc < 4)
        return 3;
    std::string path(argv[1]);
    for (char &c : path)
        if (c == '/')
            c = '\\';
    HMODULE comm = LoadLibraryA(path.c_str());
    if (comm == nullptr)
        return 3;
    using OpenIndexFn = std::uint32_t(__stdcall *)(std::uint32_t, std::uint32_t, std::uint32_t);
    using PlainFn = std::uint32_t (*)();
    auto openIndex = reinterpret_cast<OpenIndexFn>(reinterpret_cast<void *>(GetProcAddress(comm, "OpenIndex")));
    auto close = reinterpret_cast<PlainFn>(reinterpret_cast<void *>(GetProcAddress(comm, "Close")));
    auto errorCode = reinterpret_cast<PlainFn>(reinterpret_cast<void *>(GetProcAddress(comm, "GetErrorCode")));
    if (!openIndex || !close || !errorCode)
        return 3;
    const auto vendor = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 16));
    const auto product = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 16));
    const std::uint32_t opened = openIndex(vendor, product, 1);
    std::printf("open %u %08x\n", opened, errorCode());
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        close();
        std::printf("closed\n");
        std::fflush(stdout);
    }
    close();
    return 0;
}
