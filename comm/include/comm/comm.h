/* comm: one USB HID device at a time, for Kestrel.
 *
 * The library holds a single device record (`hid`). A caller opens a device by vendor and
 * product identifier (and its 1-based position among identical devices), moves output and
 * input reports of up to 65 bytes (report number first) with time-outs, sends and fetches
 * feature reports, and closes. Every function returns 1 on success and 0 on failure; the
 * reason of a failure is in the record's ErrorCode (library codes below, or the system's
 * error code: errno on Linux, GetLastError on Windows). No function raises an exception: running
 * out of memory inside any of them fails that call with COMM_ERR_NO_MEMORY.
 *
 * Threads: no lock. Calls come from one thread at a time; Close may be called from another
 * thread to wake a waiting SndData/RcvData, which then fails at once. That thread reads its own
 * failure code from GetErrorCode (until its next call), although Close resets the record's
 * ErrorCode. Close calls that overlap release the device once: the later ones return when the
 * first is done. A Close that meets an Open/OpenIndex under way on another thread waits for it
 * and closes what it opened: no handle is ever left behind.
 *
 * Claims: an open claims the device it opens for the process, exclusively and without waiting
 * (Linux: flock on the query descriptor; Windows: a named mutex derived from the device path),
 * until Close or the end of the process. A device another process has claimed is passed over
 * as if it were absent, so OpenIndex(..., 1) opens the first device nobody else holds.
 *
 * Writes on Linux: hidraw always reports a node writable and its write is synchronous inside
 * the kernel. On a USB device SndData returns once the device has taken the report, or after
 * the kernel's own limit of 5 s (USB_CTRL_SET_TIMEOUT) when it never does; SndTimeOut does not
 * shorten that wait, and a Close from another thread returns only once it is over. On uhid a
 * write never waits (measured in the VM test, two runs: the longest of 100 writes to a device
 * that reads nothing took 124 and 232 us). SetRep and GetRep are bounded by the kernel alike
 * (a uhid device that never answers a feature read: EIO after 5054 and 5243 ms).
 */
#ifndef COMM_COMM_H
#define COMM_COMM_H

#include <stdint.h>

#ifdef _WIN32
#include <windows.h>
#define COMM_API __stdcall
typedef wchar_t comm_char16;
typedef HANDLE comm_handle;
typedef OVERLAPPED comm_overlapped;
#else
#define COMM_API
#ifdef __cplusplus
typedef char16_t comm_char16;
#else
typedef uint_least16_t comm_char16;
#endif
typedef int comm_handle; /* file descriptor, -1 invalid */
/* Stands for the OVERLAPPED block: the wake descriptor (an eventfd) that Close signals. */
typedef struct comm_overlapped {
    uint64_t Offset;
    int WakeFd; /* -1 when none */
} comm_overlapped;
#endif

#define COMM_ERR_NONE         0xE1000000u
#define COMM_ERR_PARAM        0xE1000002u
#define COMM_ERR_NOT_OPEN     0xE1000004u
#define COMM_ERR_NO_WRITE     0xE1000005u
#define COMM_ERR_NO_READ      0xE1000006u
#define COMM_ERR_ALREADY_OPEN 0xE1000007u
#define COMM_ERR_NO_MEMORY    0xE1000008u
#define COMM_ERR_TIMEOUT      0xE100000Au
#define COMM_ERR_WAIT         0xE100000Bu
#define COMM_ERR_NOT_FOUND    0xE100000Cu

#define COMM_DEVPATH_UNITS 260

typedef struct HidDeviceRecord {
    uint32_t VendorId;
    uint32_t ProductId;
    int32_t VersionNumber; /* filter, -1 any; after an open the device's version */
    uint32_t RcvTimeOut;   /* ms */
    uint32_t SndTimeOut;   /* ms */
    uint32_t BytesWritten;
    uint32_t BytesRead;
    uint8_t Index;             /* 1 = first matching device */
    const char *ProductString; /* filter: product string prefix, NULL any */
    comm_char16 DevPath[COMM_DEVPATH_UNITS];
    uint32_t ErrorCode;
    uint32_t IsOpen;
    comm_handle QueryHandle;
    comm_handle ReadHandle;
    comm_handle WriteHandle;
    comm_overlapped ReadOverlapped;
    comm_overlapped WriteOverlapped;
} HidDeviceRecord;

#ifdef __cplusplus
extern "C" {
#endif

uint32_t COMM_API Open(uint32_t vendorId, uint32_t productId);
uint32_t COMM_API OpenIndex(uint32_t vendorId, uint32_t productId, uint32_t index); /* low byte used */
uint32_t Close(void);
uint32_t COMM_API SetSndTimeOut(uint32_t milliseconds);
uint32_t COMM_API SetRcvTimeOut(uint32_t milliseconds);
uint32_t COMM_API SndData(uint8_t *buffer, uint32_t length); /* low byte used */
uint32_t COMM_API RcvData(uint8_t *buffer, uint32_t length); /* low byte used */
uint32_t COMM_API SetRep(uint8_t *buffer, uint32_t length);
uint32_t COMM_API GetRep(uint8_t *buffer, uint32_t length);
uint32_t GetErrorCode(void);
const comm_char16 *GetDevPath(void);
HidDeviceRecord *GetDevItem(void);

/* The library's one device record; GetDevItem returns its address. */
#ifndef COMM_NO_DATA_IMPORT
extern HidDeviceRecord hid;
#endif

#ifdef __cplusplus
}
#endif

#endif
