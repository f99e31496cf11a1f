/* The test program's own malloc family: forwards to the C library's and
 * counts every call made while counting is switched on. */
#ifndef VESMORA_TESTS_COUNTING_ALLOCATOR_H
#define VESMORA_TESTS_COUNTING_ALLOCATOR_H

#ifdef __cplusplus
extern "C" {
#endif

void heap_counting_start(void);
/* Stops counting; returns the number of heap calls since the start. */
unsigned long heap_counting_stop(void);

#ifdef __cplusplus
}
#endif

#endif
