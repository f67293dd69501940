/* Preloaded into g++ by the build (cmake/q.cmake): asks the kernel to back
 * the compiler's large anonymous mappings with transparent huge pages.
 * g++ takes its memory in large blocks straight from mmap, not from malloc,
 * so glibc's huge-page tunable does not reach it; on a kernel that grants
 * huge pages on request ("madvise"), a compile then takes about a fifth less
 * CPU (far fewer page faults and TLB misses).  Where huge pages are off,
 * madvise fails and nothing changes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/types.h>

typedef void *(*mmap_fn)(void *, size_t, int, int, int, off_t);

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
    static mmap_fn real;
    if (real == NULL) {
        real = (mmap_fn)dlsym(RTLD_NEXT, "mmap");
    }
    void *p = real(addr, len, prot, flags, fd, off);
    if (p != MAP_FAILED && (flags & MAP_ANONYMOUS) != 0 && len >= ((size_t)1 << 20)) {
        (void)madvise(p, len, MADV_HUGEPAGE);
    }
    return p;
}
