; The banked samples: the include puts each bank's in its segment and the
; sample table in RODATA.
.include "build/banks.inc"
