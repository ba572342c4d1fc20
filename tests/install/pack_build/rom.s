; The samples in a ROM segment that starts on a 64-byte boundary.
.segment "SAMPLES"
.include "build/samples.inc"
