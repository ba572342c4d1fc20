/* (Built without the tools' calls: sonbit.h stands alone in C.) */
#define SONBIT_NO_TOOL_CALLS
#include "enum_calls.h"

/* The cast checks no range, so a series that names no enumerator reaches the library with the
   number it had here. */
sonbit_outcome columnsOfAnySeries(const sonbit_view* view, int32_t series, double t0, double t1, uint32_t columns,
                                  int32_t* out)
{
    return sonbit_view_columns(view, (sonbit_series)series, t0, t1, columns, out);
}

uint64_t soundOfAnySeries(const sonbit_view* view, int32_t series, uint64_t from, uint64_t count, float* out)
{
    return sonbit_view_sound(view, (sonbit_series)series, from, count, out);
}

/* As above: a number that is no outcome is handed on unchanged. */
const char* lineOfAnyOutcome(int32_t outcome)
{
    return sonbit_outcome_line((sonbit_outcome)outcome);
}
