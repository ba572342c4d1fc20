// Running out of memory after the file is loaded: the run ends with its line
// and touches no file. The test binary's operator new refuses large
// requests while a test asks it to; the image itself comes from the
// platform's buffer or mapping, not from operator new.
#include "numbers.h"
#include "sonbit_run.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> refuseFrom{0}; // 0: refuse nothing

void* allocate(std::size_t size)
{
    const std::size_t limit = refuseFrom.load();
    if (limit != 0 && size >= limit)
        throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size)
{
    return allocate(size);
}

void* operator new[](std::size_t size)
{
    return allocate(size);
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace sonbit {
namespace {

TEST(NoMemory, AfterLoadingNothingIsTouched)
{
    // 300000 frames at pitch 100 with an offset: a batch of 65536 levels
    // needs 256 KiB, which is refused.
    test::TempDir dir;
    const std::string input = dir / "in.wav";
    test::writeFile(input, test::mono8(test::Bytes(300000, 0x90)));
    for (const std::string& output : {dir / "out.pcm", input}) {
        if (output != input)
            test::writeFile(output, std::string("keep these bytes"));
        const std::string before = test::readFile(output);
        const char* const argv[] = {"sonbit", input.c_str(), "100", "3", output.c_str(), nullptr};
        testing::internal::CaptureStdout();
        int status = 0;
        refuseFrom = 64 << 10;
        EXPECT_NO_THROW(status = run(5, argv));
        refuseFrom = 0;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, "Read...\nFILE READ ERROR!\n") << output;
        EXPECT_EQ(status, -1) << output;
        EXPECT_EQ(test::readFile(output), before) << output;
    }
}

} // namespace
} // namespace sonbit
