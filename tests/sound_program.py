"""A 6502 program that keeps all five APU channels sounding, for the
hardware APU's snapshot test and the sound benchmark."""

# Every channel on and kept sounding: pulses with sweeps, the triangle, the
# noise and the DMC looping a 1 KiB sample at a middle rate, while the
# program polls $4015 and moves pulse 1's period.
ALL_CHANNELS = """
    LDA #$1F
    STA $4015
    LDA #$BF
    STA $4000
    LDA #$9A
    STA $4001
    LDA #$40
    STA $4002
    LDA #$09
    STA $4003
    LDA #$7F
    STA $4004
    LDA #$80
    STA $4006
    LDA #$08
    STA $4007
    LDA #$FF
    STA $4008
    LDA #$80
    STA $400A
    LDA #$08
    STA $400B
    LDA #$3C
    STA $400C
    LDA #$05
    STA $400E
    LDA #$08
    STA $400F
    LDA #$48
    STA $4010
    LDA #$00
    STA $4012
    LDA #$40
    STA $4013
    LDA #$1F
    STA $4015
loop: LDA $4015
    STA $10
    INC $11
    BNE loop
    INC $4002
    LDA #$08
    STA $400B
    STA $4003
    JMP loop
"""

