// Internal to the codec: the system calls that place a named output, and
// the close of standard output, one thin wrapper each, so that a test build
// can make any of them fail.
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/types.h>

// An unnamed file in the directory `dirfd`, open for writing, mode 0666 less
// the umask.
int zqv_sys_tmpfile(int dirfd);
// A path descriptor of the file behind `fd`, through /proc/self/fd.
int zqv_sys_fdpath(int fd);
// The name `name` in `dirfd` for the file behind the path descriptor `pathfd`.
int zqv_sys_linkfd(int pathfd, int dirfd, const char* name);
int zqv_sys_linkat(int olddirfd, const char* oldname, int newdirfd, const char* newname);
int zqv_sys_renameat2(int dirfd, const char* from, const char* to, unsigned flags);
int zqv_sys_unlinkat(int dirfd, const char* name);
ssize_t zqv_sys_write(int fd, const void* buf, size_t len);
int zqv_sys_fdatasync(int fd);
int zqv_sys_fsync(int fd);
int zqv_sys_close(int fd);
// std::fclose: where standard output's deferred write errors surface.
int zqv_sys_fclose(FILE* f);
