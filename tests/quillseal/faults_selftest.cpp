// BlowfishSelftest for the fault suite's build of the program: the library's
// own, unless ZQV_FAULT_SELFTEST is set, when it fails as it would for a
// broken cipher (0x8000), so that the program's report of a failed self-test
// can be run. The build leaves the library's selftest object out.
#include <cstdint>
#include <cstdlib>

#define BlowfishSelftest zqv_library_selftest
#include "selftest.cpp"
#undef BlowfishSelftest

extern "C" uint16_t BlowfishSelftest(void) {
    if (std::getenv("ZQV_FAULT_SELFTEST") != nullptr) return 0x8000;
    return zqv_library_selftest();
}
