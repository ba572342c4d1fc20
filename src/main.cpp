#include "sonbit.h"

#include <exception>

int main(int argc, char** argv)
{
    try {
        return sonbit::run(argc, argv);
    } catch (const std::exception&) {
        // Nothing in the run throws by design; a stray exception still ends
        // with the failure status rather than an abort.
        return -1;
    }
}
