/*
 * Ends at once with status 0, without reading any command-line arguments.
 */
#include "zqv.h"
int main() { return 0; }
