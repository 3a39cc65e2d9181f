// Ends its process while another thread waits in RcvData on one of Wine's HID devices: the
// library's process detach must not wait for that thread, which the system has already stopped.
// Exit code 0 when the process got as far as ending, 2 when the device could not be opened, 4
// when the read never came inside the library.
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
    using DevItemFn = HidDeviceRecord *(*)();
    auto devItem = reinterpret_cast<DevItemFn>(reinterpret_cast<void *>(GetProcAddress(comm, "GetDevItem")));
    if (!openIndex || !setRcvTimeOut || !rcvData || !devItem)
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
    // A read clears the record's byte count once it is inside the library, past its checks:
    // from then on the detach has a call under way to cope with, whether the thread is still
    // on its way into the wait or already in it.
    volatile std::uint32_t &bytesRead = devItem()->BytesRead;
    bytesRead = 0xFFFFFFFFu;
    static std::uint8_t report[65];
    std::thread([&] { rcvData(report, 65); }).detach();
    for (int waited = 0; bytesRead != 0; waited += 10) {
        if (waited >= 30000)
            return 4;
        Sleep(10);
    }
    Sleep(50); // most often the thread is in the wait proper by now; the test holds either way
    ExitProcess(0);
}
