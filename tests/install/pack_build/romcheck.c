/* Reads the sample table back out of a banked ROM and, for every sample,
 * finds its stream at the address and with the length its register values
 * give, in the bank the table names: what a driver would hand the chip.
 *   romcheck ROM            the include's table: 4-byte records at $E000
 *   romcheck ROM ADDRESS    a cc65 program's table at ADDRESS (hex): its
 *                           records as cc65 lays sonbit_pack_sample out */
#include "banks.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { bankSize = 8192, banks = 4, fixedAt = banks * bankSize, fixedBase = 0xE000 };

int main(int argc, char** argv)
{
    static unsigned char rom[banks * bankSize + 8192];
    FILE* file = argc > 1 ? fopen(argv[1], "rb") : NULL;
    /* cc65: four bytes of register values and bank, the data's address
     * (2 bytes) and its length (4), little-endian, no padding. */
    const int cc65 = argc > 2;
    const unsigned long tableAt = cc65 ? strtoul(argv[2], NULL, 16) : fixedBase;
    const unsigned recordSize = cc65 ? 10 : 4;
    if (file == NULL || fread(rom, 1, sizeof rom, file) != sizeof rom || tableAt < fixedBase ||
        tableAt - fixedBase + recordSize * sonbit_samples_COUNT > 8192) {
        fprintf(stderr, "romcheck: cannot read the ROM\n");
        return 1;
    }
    fclose(file);
    int failures = 0;
    for (unsigned i = 0; i < sonbit_samples_COUNT; ++i) {
        const sonbit_pack_sample* s = &sonbit_samples[i];
        const unsigned char* record = rom + fixedAt + (tableAt - fixedBase) + recordSize * i;
        const unsigned long address = 0xC000ul + 64ul * record[0];
        const unsigned long length = 16ul * record[1] + 1;
        const unsigned bank = record[3];
        if (record[0] != s->address || record[1] != s->length || record[2] != s->rate || bank != s->bank) {
            fprintf(stderr, "romcheck: record %u is not the header's\n", i);
            ++failures;
            continue;
        }
        if (cc65) {
            const unsigned long data = record[4] | (unsigned long)record[5] << 8;
            const unsigned long bytes = record[6] | (unsigned long)record[7] << 8 | (unsigned long)record[8] << 16 |
                                        (unsigned long)record[9] << 24;
            if (data != address || bytes != length) {
                fprintf(stderr, "romcheck: record %u points at $%04lX for %lu bytes, not $%04lX for %lu\n", i, data,
                        bytes, address, length);
                ++failures;
            }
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
