/* Calls of the C API with any int where it takes an enum, as a C caller may
 * pass one: made in C, where an enum holds any value of its integer type
 * (in C++ a value outside the enum's range is undefined). */
#ifndef SONBIT_TESTS_ENUM_CALLS_H
#define SONBIT_TESTS_ENUM_CALLS_H

#include <sonbit/sonbit.h>

#ifdef __cplusplus
extern "C" {
#endif

sonbit_outcome columnsOfAnySeries(const sonbit_view* view, int32_t series, double t0, double t1, uint32_t columns,
                                  int32_t* out);
uint64_t soundOfAnySeries(const sonbit_view* view, int32_t series, uint64_t from, uint64_t count, float* out);
const char* lineOfAnyOutcome(int32_t outcome);

#ifdef __cplusplus
}
#endif

#endif
