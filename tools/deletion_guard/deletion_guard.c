// Preloaded into a test's child process, refuses every call that deletes or replaces a file once
// MORVANE_REFUSE_DELETIONS is set in its environment, so that a case that could delete outside
// its folder deletes nothing even when the code under test goes wrong.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

static int refused(const char *call, const char *path) {
    if (getenv("MORVANE_REFUSE_DELETIONS") == NULL) return 0;
    fprintf(stderr, "deletion refused: %s %s\n", call, path ? path : "");
    errno = EPERM;
    return 1;
}

// The libc function this one stands in front of.
#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int unlink(const char *path) { return refused("unlink", path) ? -1 : REAL(unlink)(path); }
int unlinkat(int dir_fd, const char *path, int flags) {
    return refused("unlinkat", path) ? -1 : REAL(unlinkat)(dir_fd, path, flags);
}
int rmdir(const char *path) { return refused("rmdir", path) ? -1 : REAL(rmdir)(path); }
int remove(const char *path) { return refused("remove", path) ? -1 : REAL(remove)(path); }
int rename(const char *from, const char *to) { return refused("rename", to) ? -1 : REAL(rename)(from, to); }
int renameat(int from_fd, const char *from, int to_fd, const char *to) {
    return refused("renameat", to) ? -1 : REAL(renameat)(from_fd, from, to_fd, to);
}
int renameat2(int from_fd, const char *from, int to_fd, const char *to, unsigned flags) {
    return refused("renameat2", to) ? -1 : REAL(renameat2)(from_fd, from, to_fd, to, flags);
}
