#include "scratch.h"

#if defined(__MINGW32__)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <new>
#endif

namespace sonbit::batch {

#if defined(__MINGW32__)

namespace {

// What a thread gives back when it ends, newest first.
struct Release {
    void* object;
    void (*release)(void*);
    Release* next;
};

void WINAPI releaseAll(void* list)
{
    for (auto* node = static_cast<Release*>(list); node != nullptr;) {
        Release* next = node->next;
        node->release(node->object);
        delete node;
        node = next;
    }
}

// A fiber-local slot whose callback runs when each thread ends, apart from
// the thread_local emulation.
DWORD releaseSlot()
{
    static const DWORD slot = FlsAlloc(releaseAll);
    return slot;
}

} // namespace

void releaseAtThreadEnd(void* object, void (*release)(void*))
{
    const DWORD slot = releaseSlot();
    auto* node = new (std::nothrow) Release{object, release, nullptr};
    if (slot == FLS_OUT_OF_INDEXES || node == nullptr) {
        delete node;
        return; // kept to the end of the process instead
    }
    node->next = static_cast<Release*>(FlsGetValue(slot));
    FlsSetValue(slot, node);
}

#else

void releaseAtThreadEnd(void*, void (*)(void*)) {}

#endif

} // namespace sonbit::batch
