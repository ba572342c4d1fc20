/* A cc65 program's view of the banked samples: it hands the chip each
 * sample of the table in turn, as a driver does (here it only sums them). */
#include "banks.h"

unsigned char sum;

int main(void)
{
    unsigned char i;
    for (i = 0; i < sonbit_samples_COUNT; ++i)
        sum += sonbit_samples[i].address + sonbit_samples[i].data[0];
    return sum;
}
