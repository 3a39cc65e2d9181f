/* A library that a stand-in comm depends on, with a Close of its own that comm must not take. */
#include <stdint.h>

uint32_t Close(void) { return 99; }
