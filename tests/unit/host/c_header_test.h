#pragma once

/* Checks written in C against "veltrine/c_api.h" (c_header_test.c), run by
 * c_header_test.cpp. Each check returns NULL when it held, else what failed. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The records as a C compiler lays them out. */
struct c_header_layout {
    size_t buffer_size;
    size_t buffer_data;
    size_t buffer_code;
    size_t buffer_length;
    size_t array_size;
    size_t array_data;
    size_t array_count;
};

struct c_header_layout c_header_measure(void);

/* Put, Get and Listen on `key` (which must be unset) from C. */
const char* c_header_properties(const char* key);

/* Calls the library must refuse, from C: each gives its error result. */
const char* c_header_refusals(void);

#ifdef __cplusplus
}
#endif
