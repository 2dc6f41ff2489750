// Links the installed library and runs its keyed self-test.
#include <cstdio>
#include <zqv.h>

int main() {
    const uint16_t rc = BlowfishSelftest();
    std::printf("BlowfishSelftest: %s\n", rc == 0 ? "passed" : "FAILED");
    return rc == 0 ? 0 : 1;
}
