#include "pack/pack_run.h"
#include "platform.h"

#ifdef _WIN32
// Asks the runtime to expand wildcard patterns in the arguments, as the
// shell does elsewhere.
extern "C" {
int _dowildcard = -1;
}

// The wide entry point keeps names that the system's code page cannot hold.
int wmain(int argc, wchar_t** argv)
{
    return sonbit::enter("sonbit-pack", sonbit::runPack, argc, argv);
}
#else
int main(int argc, char** argv)
{
    return sonbit::enter("sonbit-pack", sonbit::runPack, argc, argv);
}
#endif
