// A line rate outside the fixed termios list (half of 57600 for the C16x bootstrap loader).
// Linux takes any rate through termios2; its header clashes with <termios.h>, hence a file of
// its own.
#ifndef _WIN32

#include <cstdint>

#if defined(__linux__)
#include <asm/termbits.h>
#include <sys/ioctl.h>
#endif

namespace tav {

bool setCustomRate(int fd, uint32_t baud) {
#if defined(__linux__) && defined(TCGETS2) && defined(BOTHER)
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0) return false;
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
    tio.c_cflag |= BOTHER;
    tio.c_ispeed = baud;
    tio.c_ospeed = baud;
    return ioctl(fd, TCSETS2, &tio) == 0;
#else
    (void)fd;
    (void)baud;
    return false;
#endif
}

}  // namespace tav

#endif  // !_WIN32
