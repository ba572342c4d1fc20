// The one place a kernel table is chosen: the ordered list of the tables
// this build has, the best first, and SONBIT_KERNELS's word on it.
#include "kernels.h"

#include <cstdlib>
#include <cstring>

namespace sonbit::batch {

std::vector<const Kernels*> runnableKernels()
{
    std::vector<const Kernels*> tables;
    for (const Kernels* table : {avx2Kernels(), kernels128(), &portableKernels()}) {
        if (table != nullptr)
            tables.push_back(table);
    }
    return tables;
}

const Kernels& selectKernels(bool vectorOk)
{
    // Read once: tests and benchmarks force a table by its name; a name of
    // no table this processor runs keeps the best, and the programs say so.
    static const Kernels* const chosen = [] {
        const std::vector<const Kernels*> tables = runnableKernels();
        const char* forced = std::getenv("SONBIT_KERNELS");
        for (const Kernels* table : tables) {
            if (forced != nullptr && std::strcmp(forced, table->name) == 0)
                return table;
        }
        return tables.front();
    }();
    return vectorOk ? *chosen : portableKernels();
}

} // namespace sonbit::batch
