#include "zqv.h"
// placeholder, replaced shortly
int FileCopy(int, const BlowfishContext*, const char*, const char*) { return -1; }
uint64_t fsize(FILE*) { return 0; }
