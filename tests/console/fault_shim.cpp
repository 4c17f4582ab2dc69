// SPDX-License-Identifier: MIT
// Loaded with LD_PRELOAD into the dynamically linked calpage of the tests, it
// makes chosen calls fail. CALPAGE_TEST_FAULT holds faults separated by commas:
//   NAME:N[:ERROR]    the Nth call of NAME fails with errno ERROR (EIO, EINVAL
//                     or EINTR; EIO when left out)
//   NAME:N+[:ERROR]   the Nth call and every later one fail
//   clock_gettime:frozen   every call gives the time of the first
//   legacy_tiocsti:0  as on a kernel with dev.tty.legacy_tiocsti = 0: the
//                     setting reads 0 and TIOCSTI fails with EIO
//   legacy_tiocsti:absent  as on a kernel without the setting: opening it
//                     fails with ENOENT
//   tty_gone:N        once tcsetattr has been called N times, every later
//                     tcsetattr, tcgetattr, tcgetpgrp and ioctl fails with EIO
//   typed_after_count:HEX  right after the first FIONREAD, the bytes HEX
//                     (two hex digits each) arrive on that terminal, as keys
//                     typed at that moment would, in the modes it has then
// NAME is tcsetattr, clock_gettime or pselect. Calls not named go through.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

// Each definition must match the C library's own declaration: glibc marks
// these as not throwing, musl does not, and musl's ioctl takes an int.
#ifdef __GLIBC__
#define SHIM_NOEXCEPT noexcept
using IoctlRequest = unsigned long;
#else
#define SHIM_NOEXCEPT
using IoctlRequest = int;
#endif

namespace {

enum Call { TcSetAttr, ClockGetTime, PSelect, CallCount };
constexpr const char* CallNames[CallCount] = {"tcsetattr", "clock_gettime", "pselect"};

struct Fault {
    long first = 0;  // 0: this call never fails
    bool onward = false;
    int error = EIO;
    bool frozen = false;
};

Fault faults[CallCount];
long calls[CallCount];
bool parsed = false;
bool tiocstiForbidden = false;
bool tiocstiAbsent = false;
long ttyGoneAfter = 0;  // 0: the terminal stays
const char* typedAfterCount = nullptr;  // hex digits, up to a comma or the end

constexpr const char* TiocstiSetting = "/proc/sys/dev/tty/legacy_tiocsti";

int ErrorNamed(const char* name) {
    if (std::strncmp(name, "EINVAL", 6) == 0) return EINVAL;
    if (std::strncmp(name, "EINTR", 5) == 0) return EINTR;
    return EIO;
}

// Called from the intercepted functions only, so a single thread: no locking.
void Parse() {
    if (parsed) return;
    parsed = true;
    const char* text = std::getenv("CALPAGE_TEST_FAULT");
    while (text != nullptr && *text != '\0') {
        if (std::strncmp(text, "legacy_tiocsti:0", 16) == 0) tiocstiForbidden = true;
        if (std::strncmp(text, "legacy_tiocsti:absent", 21) == 0) tiocstiAbsent = true;
        if (std::strncmp(text, "tty_gone:", 9) == 0) ttyGoneAfter = std::strtol(text + 9, nullptr, 10);
        if (std::strncmp(text, "typed_after_count:", 18) == 0) typedAfterCount = text + 18;
        for (int call = 0; call < CallCount; ++call) {
            const std::size_t length = std::strlen(CallNames[call]);
            if (std::strncmp(text, CallNames[call], length) != 0 || text[length] != ':') continue;
            const char* rest = text + length + 1;
            Fault& fault = faults[call];
            if (std::strncmp(rest, "frozen", 6) == 0) {
                fault.frozen = true;
                break;
            }
            char* end = nullptr;
            fault.first = std::strtol(rest, &end, 10);
            if (*end == '+') {
                fault.onward = true;
                ++end;
            }
            if (*end == ':') fault.error = ErrorNamed(end + 1);
            break;
        }
        text = std::strchr(text, ',');
        if (text != nullptr) ++text;
    }
}

// True when this call of the function is to fail; errno is then set.
bool Fails(Call call) {
    Parse();
    const long number = ++calls[call];
    const Fault& fault = faults[call];
    if (fault.first == 0 || number < fault.first || (number > fault.first && !fault.onward)) return false;
    errno = fault.error;
    return true;
}

template <typename Function>
Function Real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The setting as the kernel would show it: "0", from a pipe.
int ForbiddingSetting(int flags) {
    int ends[2];
    if (pipe2(ends, (flags & O_CLOEXEC) != 0 ? O_CLOEXEC : 0) != 0) return -1;
    const ssize_t written = write(ends[1], "0\n", 2);
    close(ends[1]);
    if (written != 2) {
        close(ends[0]);
        errno = EIO;
        return -1;
    }
    return ends[0];
}

bool IsTiocstiSetting(const char* path) {
    Parse();
    return (tiocstiForbidden || tiocstiAbsent) && path != nullptr && std::strcmp(path, TiocstiSetting) == 0;
}

// True when the terminal is to be taken as gone; errno is then set.
bool TerminalGone() {
    Parse();
    if (ttyGoneAfter == 0 || calls[TcSetAttr] < ttyGoneAfter) return false;
    errno = EIO;
    return true;
}

mode_t ModeArgument(int flags, std::va_list arguments) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

// open and open64 alike: the kernel's switch for giving keys back can be
// made to read 0; everything else is opened as asked.
int OpenOrForbid(const char* name, const char* path, int flags, mode_t mode) {
    if (IsTiocstiSetting(path)) {
        if (!tiocstiAbsent) return ForbiddingSetting(flags);
        errno = ENOENT;
        return -1;
    }
    return Real<int (*)(const char*, int, ...)>(name)(path, flags, mode);
}

}  // namespace

extern "C" {

int tcsetattr(int fd, int when, const termios* mode) SHIM_NOEXCEPT {
    if (TerminalGone()) {
        ++calls[TcSetAttr];
        return -1;
    }
    if (Fails(TcSetAttr)) return -1;
    static const auto real = Real<int (*)(int, int, const termios*)>("tcsetattr");
    return real(fd, when, mode);
}

int tcgetattr(int fd, termios* mode) SHIM_NOEXCEPT {
    if (TerminalGone()) return -1;
    static const auto real = Real<int (*)(int, termios*)>("tcgetattr");
    return real(fd, mode);
}

pid_t tcgetpgrp(int fd) SHIM_NOEXCEPT {
    if (TerminalGone()) return -1;
    static const auto real = Real<pid_t (*)(int)>("tcgetpgrp");
    return real(fd);
}

int clock_gettime(clockid_t clock, timespec* now) SHIM_NOEXCEPT {
    if (Fails(ClockGetTime)) return -1;
    static const auto real = Real<int (*)(clockid_t, timespec*)>("clock_gettime");
    static timespec first{};
    static bool taken = false;
    if (!faults[ClockGetTime].frozen) return real(clock, now);
    if (!taken) {
        if (real(clock, &first) != 0) return -1;
        taken = true;
    }
    *now = first;
    return 0;
}

int pselect(int count, fd_set* reading, fd_set* writing, fd_set* failing, const timespec* timeout,
            const sigset_t* mask) {
    if (Fails(PSelect)) return -1;
    static const auto real =
        Real<int (*)(int, fd_set*, fd_set*, fd_set*, const timespec*, const sigset_t*)>("pselect");
    return real(count, reading, writing, failing, timeout, mask);
}

int open(const char* path, int flags, ...) {
    std::va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeArgument(flags, arguments);
    va_end(arguments);
    return OpenOrForbid("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    std::va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeArgument(flags, arguments);
    va_end(arguments);
    return OpenOrForbid("open64", path, flags, mode);
}

int ioctl(int fd, IoctlRequest request, ...) SHIM_NOEXCEPT {
    std::va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (TerminalGone()) return -1;
    if (tiocstiForbidden && request == TIOCSTI) {
        errno = EIO;
        return -1;
    }
    static const auto real = Real<int (*)(int, IoctlRequest, ...)>("ioctl");
    const int result = real(fd, request, argument);
    if (request == FIONREAD && typedAfterCount != nullptr) {
        // Each byte as the terminal gets a key, before the caller's next step.
        const int savedErrno = errno;
        for (const char* hex = typedAfterCount; std::isxdigit(hex[0]) && std::isxdigit(hex[1]); hex += 2) {
            const char pair[3] = {hex[0], hex[1], '\0'};
            const char key = static_cast<char>(std::strtol(pair, nullptr, 16));
            (void)real(fd, TIOCSTI, &key);
        }
        typedAfterCount = nullptr;
        errno = savedErrno;
    }
    return result;
}

}  // extern "C"
