/* A stand-in comm for the binding tests: each entry answers with a value that names it. */
#include <stdint.h>

uint32_t OpenIndex(uint32_t vendorId, uint32_t productId, uint32_t index) { return vendorId + productId + index; }
#ifndef FAKE_COMM_WITHOUT_CLOSE
/* Differs from the 99 returned by the other library's Close, so the result tells which one was
   bound. */
uint32_t Close(void) { return 2; }
#endif
/* This and the entries below that take a length add different constants, 3 to 8: a length of 10
   gives 15 from SndData but 16 from RcvData. */
uint32_t SetSndTimeOut(uint32_t milliseconds) { return milliseconds + 3; }
uint32_t SetRcvTimeOut(uint32_t milliseconds) { return milliseconds + 4; }
uint32_t SndData(uint8_t *buffer, uint32_t length) {
    (void)buffer;
    return length + 5;
}
uint32_t RcvData(uint8_t *buffer, uint32_t length) {
    (void)buffer;
    return length + 6;
}
uint32_t SetRep(uint8_t *buffer, uint32_t length) {
    (void)buffer;
    return length + 7;
}
uint32_t GetRep(uint8_t *buffer, uint32_t length) {
    (void)buffer;
    return length + 8;
}
#ifndef FAKE_COMM_WITHOUT_GET_ERROR_CODE
uint32_t GetErrorCode(void) { return 0xE100000Cu; }
#endif
