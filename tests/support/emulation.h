// Tests that cannot work under user-mode emulation (qemu-user, which a cross
// build's tests run under; ZQV_UNDER_EMULATION is set there): such a test's
// name carries the reason there, and it skips with the reason.
//
//   TEST(Suite, ZQV_NATIVE_ONLY(Name, QemuShowsItsOwnArgv)) {
//       ZQV_SKIP_UNDER_EMULATION("/proc/PID/cmdline shows the emulator's argv");
#pragma once

#include <gtest/gtest.h>

#ifdef ZQV_UNDER_EMULATION
#define ZQV_NATIVE_ONLY(name, why) name##_SkippedUnderEmulation_##why
#define ZQV_SKIP_UNDER_EMULATION(why) GTEST_SKIP() << "under user-mode emulation: " << why
#else
#define ZQV_NATIVE_ONLY(name, why) name
#define ZQV_SKIP_UNDER_EMULATION(why) static_cast<void>(0)
#endif

// True under user-mode emulation: for choices that tests make at run time.
constexpr bool kUnderEmulation =
#ifdef ZQV_UNDER_EMULATION
    true;
#else
    false;
#endif
