// SPDX-License-Identifier: MIT
// What calpage does when an exception escapes, which only a fault of its own
// can cause: std::terminate ends the run with abort, and prints nothing.
//
// The C++ libraries' default handlers name the exception's type, and for
// that link in a demangler and the C library's formatted output: most of a
// static binary's code, and in the package binary a dozen more of the C
// library's functions for the dynamic loader to bind at every start. Both
// are taken from here instead, so the library's own are never linked in.

#include <cstddef>
#include <cstdlib>

#if defined(__GLIBCXX__)
// libstdc++'s default terminate handler, by the library's own name.
namespace __gnu_cxx {
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
[[noreturn]] void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx
#endif

#if defined(_LIBCPP_VERSION)
// libc++abi's default terminate handler names the type through the C++ ABI's
// demangler; with no name given back it writes the type's name as the
// compiler encoded it.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" char* __cxa_demangle(const char*, char*, std::size_t*, int* status) {
    if (status != nullptr) *status = -2;  // not a name this demangler reads
    return nullptr;
}
#endif
