/*
 * Forwards each call once and returns its result with errno as the call left it, so retries after
 * EINTR or a short write are up to the caller.
 */
#include "output_sys.h"

#include <cstdio>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int zqv_sys_tmpfile(int dirfd) { return openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); }

int zqv_sys_fdpath(int fd) {
    // Room enough: 14 characters of prefix, at most 11 for an int and the final zero make 26.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return open(path, O_PATH | O_CLOEXEC);
}

int zqv_sys_linkfd(int pathfd, int dirfd, const char* name) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", pathfd);
    // Without AT_SYMLINK_FOLLOW the link would be tried on the /proc entry itself instead of the
    // file behind it.
    return linkat(AT_FDCWD, path, dirfd, name, AT_SYMLINK_FOLLOW);
}

int zqv_sys_linkat(int olddirfd, const char* oldname, int newdirfd, const char* newname) {
    return linkat(olddirfd, oldname, newdirfd, newname, 0);
}

int zqv_sys_renameat2(int dirfd, const char* from, const char* to, unsigned flags) {
    return renameat2(dirfd, from, dirfd, to, flags);
}

int zqv_sys_unlinkat(int dirfd, const char* name) { return unlinkat(dirfd, name, 0); }

ssize_t zqv_sys_write(int fd, const void* buf, size_t len) { return write(fd, buf, len); }
int zqv_sys_fdatasync(int fd) { return fdatasync(fd); }
int zqv_sys_fsync(int fd) { return fsync(fd); }
int zqv_sys_close(int fd) { return close(fd); }
int zqv_sys_fclose(FILE* f) { return std::fclose(f); }
