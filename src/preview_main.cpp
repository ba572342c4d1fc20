#include "preview.h"

#include <exception>

int main(int argc, char** argv)
{
    try {
        return sonbit::runPreview(argc, argv);
    } catch (const std::exception&) {
        // Nothing in the run throws by design.
        return -1;
    }
}
