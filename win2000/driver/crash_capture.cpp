// Crash-screen capture. Until a board arms the capture nothing is copied at a crash: the
// callback is registered at driver entry and finds nothing to do.
#include "win2000/driver/shell.h"

void kx7350_bugcheck_callback(void* buffer, uint32_t length) {
    (void)buffer;
    (void)length;
}
