/* Reads the sample table back out of the banked ROM and, for every sample,
 * finds its stream at the address and with the length its register values
 * give, in the bank the table names: what a driver would hand the chip. */
#include "banks.h"

#include <stdio.h>
#include <string.h>

enum { bankSize = 8192, banks = 4, tableAt = banks * bankSize };

int main(int argc, char** argv)
{
    static unsigned char rom[banks * bankSize + 8192];
    FILE* file = argc > 1 ? fopen(argv[1], "rb") : NULL;
    if (file == NULL || fread(rom, 1, sizeof rom, file) != sizeof rom) {
        fprintf(stderr, "romcheck: cannot read the ROM\n");
        return 1;
    }
    fclose(file);
    int failures = 0;
    for (unsigned i = 0; i < sonbit_samples_COUNT; ++i) {
        const sonbit_pack_sample* s = &sonbit_samples[i];
        const unsigned char* record = rom + tableAt + 4 * i;
        const unsigned long address = 0xC000ul + 64ul * record[0];
        const unsigned long length = 16ul * record[1] + 1;
        const unsigned bank = record[3];
        if (record[0] != s->address || record[1] != s->length || record[2] != s->rate || bank != s->bank) {
            fprintf(stderr, "romcheck: record %u is not the header's\n", i);
            ++failures;
            continue;
        }
        if (bank >= banks || address - 0xC000ul + length > bankSize || length != s->bytes ||
            memcmp(rom + bank * bankSize + (address - 0xC000ul), s->data, length) != 0) {
            fprintf(stderr, "romcheck: sample %u is not at $%04lX in bank %u for %lu bytes\n", i, address, bank,
                    length);
            ++failures;
        }
    }
    printf("romcheck: %u samples found where their registers say\n", (unsigned)sonbit_samples_COUNT);
    return failures == 0 && sonbit_samples_COUNT > 0 ? 0 : 1;
}
