/* A C program that defines common words as its own global names, among them
 * ones the library uses inside; linked with the static library it must link
 * and run. */
#include <stdio.h>
#include <zqv.h>

int fail = 0;
int run = 0;
void on_signal(int sig) { (void)sig; }
void remove_armed_at_exit(void) {}
int read_chunk(void) { return 1; }
int write_out(void) { return 2; }
void put_word(void) {}
int random_fill(void) { return 3; }
int check_vector(void) { return 4; }
void take_head(void) {}
int open_input(void) { return 5; }
int create_output(void) { return 6; }
void zqv_consumer_names(void) {}
void OutGuardArm(void) {}
void OutGuardDisarm(void) {}
void OutGuardBlock(void) {}
void OutGuardUnblock(void) {}
void RandomDeviceFailed(void) {}
/* Base names of the library's internal C++ functions. */
int transfer(void) { return 7; }
void draw(void) {}
int state = 0;
void start(void) {}
void arm(void) {}
void grow(void) {}
void place(void) {}

int main(void) {
    on_signal(0);
    remove_armed_at_exit();
    put_word();
    take_head();
    zqv_consumer_names();
    OutGuardArm();
    OutGuardDisarm();
    OutGuardBlock();
    OutGuardUnblock();
    RandomDeviceFailed();
    draw();
    start();
    arm();
    grow();
    place();
    const int mine = read_chunk() + write_out() + random_fill() + check_vector() +
                     open_input() + create_output() + transfer() + fail + run + state;
    const int ok = mine == 28 && BlowfishSelftest() == 0 && FileCopy(0, NULL, "-", "-") == ZQV_ENOCTX;
    puts(ok ? "own names beside the library: ok" : "own names beside the library: FAILED");
    return ok ? 0 : 1;
}
