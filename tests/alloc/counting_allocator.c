/*
 * Interposes the malloc family for the whole process: these definitions in
 * the executable come first in the lookup order, so calls from libvesmora,
 * from the C library itself (stdio) and from the dynamic loader all land
 * here. Each forwards to the C library's own implementation through its
 * __libc_ entry points, which, unlike dlsym(RTLD_NEXT), need no allocation
 * to look up.
 */
#include <errno.h>
#include <stddef.h>

#include "counting_allocator.h"

void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);
void *__libc_memalign(size_t alignment, size_t size);

static int counting;
static unsigned long heap_calls;

static void note_call(void) {
    if (__atomic_load_n(&counting, __ATOMIC_RELAXED))
        __atomic_add_fetch(&heap_calls, 1, __ATOMIC_RELAXED);
}

void heap_counting_start(void) {
    __atomic_store_n(&heap_calls, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&counting, 1, __ATOMIC_SEQ_CST);
}

unsigned long heap_counting_stop(void) {
    __atomic_store_n(&counting, 0, __ATOMIC_SEQ_CST);
    return __atomic_load_n(&heap_calls, __ATOMIC_RELAXED);
}

void *malloc(size_t size) {
    note_call();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
    note_call();
    return __libc_calloc(count, size);
}

void *realloc(void *block, size_t size) {
    note_call();
    return __libc_realloc(block, size);
}

void free(void *block) {
    note_call();
    __libc_free(block);
}

void *memalign(size_t alignment, size_t size) {
    note_call();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) {
    note_call();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **block, size_t alignment, size_t size) {
    note_call();
    void *p = __libc_memalign(alignment, size);
    if (p == NULL) return ENOMEM;
    *block = p;
    return 0;
}
