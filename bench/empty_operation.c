/* The floor of an operation that makes no driver call: one call of an empty
 * function with the same signature in another shared object. */
#include "vesmora.h"

int32_t bench_empty_operation(hw_request *req) {
    (void)req;
    return 0;
}
