/* Writes the samples that the header declares, in order, with the gaps
 * their alignment leaves: the bytes of the blob. */
#include "samples.h"

#include <stdint.h>
#include <stdio.h>

static void put(const unsigned char* bytes, unsigned long length, unsigned long* at)
{
    for (; *at % 64 != 0; ++*at)
        putchar(0xAA);
    if ((uintptr_t)bytes % 64 != 0)
        fprintf(stderr, "not aligned\n");
    fwrite(bytes, 1, length, stdout);
    *at += length;
}

int main(void)
{
    unsigned long at = 0;
    put(example, example_LEN, &at);
    put(jingle, jingle_LEN, &at);
    return 0;
}
