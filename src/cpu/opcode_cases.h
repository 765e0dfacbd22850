// The 256 cases of a switch on an opcode, for the interpreters that compile
// one specialised body per opcode: QUARNEL_OPCODE_CASES expands to
// QUARNEL_OP1(0) ... QUARNEL_OP1(255), each with its opcode as a constant,
// QUARNEL_OP1 being what the switch defines it as just before.
#pragma once

#define QUARNEL_OP4(n) QUARNEL_OP1(n) QUARNEL_OP1((n) + 1) QUARNEL_OP1((n) + 2) QUARNEL_OP1((n) + 3)
#define QUARNEL_OP16(n) QUARNEL_OP4(n) QUARNEL_OP4((n) + 4) QUARNEL_OP4((n) + 8) QUARNEL_OP4((n) + 12)
#define QUARNEL_OP64(n) QUARNEL_OP16(n) QUARNEL_OP16((n) + 16) QUARNEL_OP16((n) + 32) QUARNEL_OP16((n) + 48)
#define QUARNEL_OPCODE_CASES QUARNEL_OP64(0) QUARNEL_OP64(64) QUARNEL_OP64(128) QUARNEL_OP64(192)
