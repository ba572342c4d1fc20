// Per-thread working memory of the kernel tables, had once per thread and
// given back when the thread ends.
#pragma once

#include <vector>

namespace sonbit::batch {

// Calls release(object) when the calling thread ends (mingw-w64 builds
// only; elsewhere thread_local destructors do it).
void releaseAtThreadEnd(void* object, void (*release)(void* object));

// This thread's scratch vector of T (one per T and per caller, by Tag).
//
// mingw-w64 may free a thread_local's storage (emutls) before its
// destructor runs when the thread ends, which then frees from freed memory
// and crashes now and then. There the vector is held by a plain pointer,
// which needs no destructor, and given back by a callback of the thread's
// end that the emulation does not touch.
template <typename T, typename Tag> std::vector<T>& threadScratch()
{
#if defined(__MINGW32__)
    thread_local std::vector<T>* scratch = nullptr;
    if (scratch == nullptr) {
        scratch = new std::vector<T>;
        releaseAtThreadEnd(scratch, [](void* object) { delete static_cast<std::vector<T>*>(object); });
    }
    return *scratch;
#else
    thread_local std::vector<T> scratch;
    return scratch;
#endif
}

} // namespace sonbit::batch
