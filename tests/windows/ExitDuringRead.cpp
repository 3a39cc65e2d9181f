// Ends its process while another thread waits in RcvData on one of Wine's HID devices: the
// library's process detach must not wait for that thread, which the system has already stopped.
// Exit code 0 when the process got as far as ending, 2 when the device could not be opened.
#include "comm/comm.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char **argv) {
    if (argc < 2)
        return 3;
    std::string path(argv[1]);
    for (char &c : path)
        if (c == '/')
            c = '\\';
    HMODULE comm = LoadLibraryA(path.c_str());
    if (comm == nullptr)
        return 3;
    using OpenIndexFn = std::uint32_t(__stdcall *)(std::uint32_t, std::uint32_t, std::uint32_t);
    using TimeOutFn = std::uint32_t(__stdcall *)(std::uint32_t);
    using TransferFn = std::uint32_t(__stdcall *)(std::uint8_t *, std::uint32_t);
    auto openIndex = reinterpret_cast<OpenIndexFn>(reinterpret_cast<void *>(GetProcAddress(comm, "OpenIndex")));
    auto setRcvTimeOut = reinterpret_cast<TimeOutFn>(reinterpret_cast<void *>(GetProcAddress(comm, "SetRcvTimeOut")));
    auto rcvData = reinterpret_cast<TransferFn>(reinterpret_cast<void *>(GetProcAddress(comm, "RcvData")));
    if (!openIndex || !setRcvTimeOut || !rcvData)
        return 3;
    bool opened = false;
    for (int attempt = 0; attempt < 200 && !opened; ++attempt) {
        opened = openIndex(0x845E, 0x0001, 1) != 0;
        if (!opened)
            Sleep(100);
    }
    if (!opened)
        return 2;
    setRcvTimeOut(65535);
    static std::uint8_t report[65];
    std::thread([&] { rcvData(report, 65); }).detach();
    Sleep(200); // the read is waiting by now
    ExitProcess(0);
}
