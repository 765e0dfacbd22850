; The quarnel demo cartridge: a little scene with clouds, text and ground, a
; robot that walks with the joypad and jumps with A, stars drifting across
; the sky, and a tune on the pulse and triangle channels.
;
; Rebuild with tools/build_demo.sh (ca65/ld65 from cc65).

.segment "HEADER"
    .byte "NES", $1A
    .byte 1                 ; 16 KiB of program
    .byte 1                 ; 8 KiB of CHR ROM
    .byte $00, $00          ; mapper 0, horizontal mirroring
    .res 8, 0

PPUCTRL   = $2000
PPUMASK   = $2001
PPUSTATUS = $2002
OAMADDR   = $2003
PPUSCROLL = $2005
PPUADDR   = $2006
PPUDATA   = $2007
OAMDMA    = $4014
JOYPAD1   = $4016

OAM       = $0200           ; shadow sprite memory, copied by DMA every frame
GROUND    = 176             ; the robot's top line when standing
STARS     = 3

BUTTON_A     = $80
BUTTON_LEFT  = $02
BUTTON_RIGHT = $01

.segment "ZEROPAGE"
frame:    .res 1
buttons:  .res 1
previous: .res 1            ; last frame's buttons, to see A pressed anew
px:       .res 1            ; robot position (left edge, top line)
py:       .res 1
vy:       .res 1            ; vertical speed, signed
facing:   .res 1            ; 0 right, $40 left (the sprite flip bit)
starx:    .res STARS
note:     .res 1

.charmap ' ', $00
.charmap 'A', $10
.charmap 'D', $11
.charmap 'E', $12
.charmap 'J', $13
.charmap 'L', $14
.charmap 'M', $15
.charmap 'N', $16
.charmap 'O', $17
.charmap 'P', $18
.charmap 'Q', $19
.charmap 'R', $1A
.charmap 'S', $1B
.charmap 'T', $1C
.charmap 'U', $1D

.segment "CODE"

reset:
    sei
    cld
    ldx #$40
    stx $4017               ; no frame interrupt
    ldx #$FF
    txs
    inx
    stx PPUCTRL
    stx PPUMASK
    stx $4010
    bit PPUSTATUS
@wait1:
    bit PPUSTATUS
    bpl @wait1

    lda #0
    tax
@clear:
    sta $00,x
    sta $0300,x
    sta $0400,x
    sta $0500,x
    sta $0600,x
    sta $0700,x
    inx
    bne @clear
    lda #$FF                ; every sprite off screen
@hide:
    sta OAM,x
    inx
    bne @hide
@wait2:
    bit PPUSTATUS
    bpl @wait2

    lda #$3F                ; palettes
    sta PPUADDR
    lda #$00
    sta PPUADDR
    ldx #0
@palette:
    lda palette,x
    sta PPUDATA
    inx
    cpx #32
    bne @palette

    lda #$20                ; nametable 0: 24 rows of sky, grass, bricks
    sta PPUADDR
    lda #$00
    sta PPUADDR
    ldy #3
    tax                     ; A = X = 0
@sky:
    sta PPUDATA
    inx
    bne @sky
    dey
    bne @sky
    lda #2
    ldx #32
@grass:
    sta PPUDATA
    dex
    bne @grass
    lda #1
    ldx #160
@bricks:
    sta PPUDATA
    dex
    bne @bricks
    ldx #0
@attributes:
    lda attributes,x
    sta PPUDATA
    inx
    cpx #64
    bne @attributes

    ldx #0                  ; clouds and text: (address high, low, length, tiles)
@record:
    lda records,x
    beq @drawn
    sta PPUADDR
    inx
    lda records,x
    sta PPUADDR
    inx
    ldy records,x
    inx
@tile:
    lda records,x
    sta PPUDATA
    inx
    dey
    bne @tile
    jmp @record
@drawn:

    lda #120
    sta px
    lda #GROUND
    sta py
    lda #20
    sta starx
    lda #110
    sta starx+1
    lda #200
    sta starx+2
    jsr update_sprites

    lda #$0F                ; pulses, triangle, noise
    sta $4015

@wait3:
    bit PPUSTATUS
    bpl @wait3
    lda #0
    sta PPUSCROLL
    sta PPUSCROLL
    lda #$80                ; NMI at vertical blank
    sta PPUCTRL
    lda #$1E                ; show background and sprites
    sta PPUMASK
forever:
    jmp forever

nmi:
    pha
    txa
    pha
    tya
    pha
    lda #0
    sta OAMADDR
    lda #>OAM
    sta OAMDMA
    lda #0
    sta PPUSCROLL
    sta PPUSCROLL
    lda #$80
    sta PPUCTRL
    jsr read_joypad
    jsr move_robot
    jsr move_stars
    jsr play_music
    jsr update_sprites
    inc frame
    pla
    tay
    pla
    tax
    pla
irq:
    rti

; buttons: bit 7 A, 6 B, 5 Select, 4 Start, 3 Up, 2 Down, 1 Left, 0 Right
read_joypad:
    lda buttons
    sta previous
    lda #1
    sta JOYPAD1
    lda #0
    sta JOYPAD1
    ldx #8
@bit:
    lda JOYPAD1
    lsr a
    rol buttons
    dex
    bne @bit
    rts

move_robot:
    lda buttons
    and #BUTTON_LEFT
    beq @not_left
    lda #$40
    sta facing
    lda px
    cmp #9
    bcc @not_left
    dec px
    jsr footstep
@not_left:
    lda buttons
    and #BUTTON_RIGHT
    beq @not_right
    lda #0
    sta facing
    lda px
    cmp #232
    bcs @not_right
    inc px
    jsr footstep
@not_right:
    lda buttons             ; A pressed this frame, standing: jump
    and #BUTTON_A
    beq @fall
    lda previous
    and #BUTTON_A
    bne @fall
    lda py
    cmp #GROUND
    bne @fall
    lda #$F9                ; -7
    sta vy
    jsr jump_sound
@fall:
    lda py
    clc
    adc vy
    sta py
    lda frame
    and #1
    bne @land
    lda vy
    bmi @speed_up           ; still rising
    cmp #6
    bcs @land
@speed_up:
    inc vy
@land:
    lda py
    cmp #GROUND
    bcc @done
    lda #GROUND
    sta py
    lda #0
    sta vy
@done:
    rts

footstep:                   ; a short click of noise every eight frames
    lda frame
    and #7
    bne @quiet
    lda #$14                ; constant volume 4
    sta $400C
    lda #$0C
    sta $400E
    lda #$18
    sta $400F
@quiet:
    rts

jump_sound:                 ; pulse 2, rising as the sweep shortens its period
    lda #$86
    sta $4004
    lda #$AA
    sta $4005
    lda #$C0
    sta $4006
    lda #$08
    sta $4007
    rts

move_stars:
    ldx #0
@star:
    cpx #2                  ; the last star moves every frame, the others every other
    beq @fast
    lda frame
    and #1
    bne @next
@fast:
    inc starx,x
@next:
    inx
    cpx #STARS
    bne @star
    rts

play_music:                 ; a note every 16 frames, bass every 32
    lda frame
    and #15
    bne @done
    lda frame
    lsr a
    lsr a
    lsr a
    lsr a
    and #15
    tax
    lda melody,x
    beq @bass               ; 0: a rest
    tay
    lda #$86                ; duty 50%, decaying envelope
    sta $4000
    lda #$00
    sta $4001
    lda periods_low,y
    sta $4002
    lda periods_high,y
    ora #$08
    sta $4003
@bass:
    lda frame
    and #31
    bne @done
    lda frame
    and #64
    beq @low
    ldy #6                  ; G2
    bne @play
@low:
    ldy #7                  ; C3
@play:
    lda #$30
    sta $4008
    lda periods_low,y
    sta $400A
    lda periods_high,y
    ora #$08
    sta $400B
@done:
    rts

update_sprites:
    lda py                  ; the robot: four sprites, mirrored when facing left
    sec
    sbc #1
    sta OAM+0
    sta OAM+4
    clc
    adc #8
    sta OAM+8
    sta OAM+12
    lda facing
    sta OAM+2
    sta OAM+6
    sta OAM+10
    sta OAM+14
    lda px
    sta OAM+3
    sta OAM+11
    clc
    adc #8
    sta OAM+7
    sta OAM+15
    lda facing
    bne @left
    lda #$06
    sta OAM+1
    lda #$07
    sta OAM+5
    lda #$08
    sta OAM+9
    lda #$09
    sta OAM+13
    jmp @stars
@left:
    lda #$07
    sta OAM+1
    lda #$06
    sta OAM+5
    lda #$09
    sta OAM+9
    lda #$08
    sta OAM+13
@stars:
    ldx #0
    ldy #16
@star:
    lda star_y,x
    sta OAM,y
    lda #$05
    sta OAM+1,y
    lda #$01
    sta OAM+2,y
    lda starx,x
    sta OAM+3,y
    tya
    clc
    adc #4
    tay
    inx
    cpx #STARS
    bne @star
    rts

.segment "RODATA"

palette:
    .byte $21, $07, $17, $1A,  $21, $30, $10, $00,  $21, $30, $27, $16,  $21, $28, $18, $08
    .byte $21, $16, $30, $0F,  $21, $28, $38, $30,  $21, $28, $38, $30,  $21, $28, $38, $30

attributes:
    .byte $55, $55, $55, $55, $55, $55, $55, $55    ; rows 0-7: clouds
    .byte $55, $55, $55, $55, $55, $55, $55, $55
    .byte $AA, $AA, $AA, $AA, $AA, $AA, $AA, $AA    ; rows 8-15: text
    .byte $AA, $AA, $AA, $AA, $AA, $AA, $AA, $AA
    .byte $55, $55, $55, $55, $55, $55, $55, $55    ; rows 16-19: clouds
    .byte $00, $00, $00, $00, $00, $00, $00, $00    ; sky and ground
    .byte $00, $00, $00, $00, $00, $00, $00, $00
    .byte $00, $00, $00, $00, $00, $00, $00, $00

records:
    .byte $20, $64, 2, $03, $04                     ; clouds
    .byte $20, $B6, 2, $03, $04
    .byte $22, $3A, 2, $03, $04
    .byte $21, $2A, 12, "QUARNEL DEMO"
    .byte $21, $88, 15, "PRESS A TO JUMP"
    .byte 0

star_y:
    .byte 30, 60, 140

; Notes: 1 C5, 2 D5, 3 E5, 4 G5, 5 A5, 6 G2, 7 C3 (NTSC timer periods).
melody:
    .byte 1, 3, 4, 3, 5, 4, 3, 2, 1, 2, 3, 4, 3, 2, 1, 0
periods_low:
    .byte $00, <213, <189, <169, <142, <126, <570, <427
periods_high:
    .byte $00, >213, >189, >169, >142, >126, >570, >427

.segment "VECTORS"
    .word nmi, reset, irq

.segment "CHARS"
    ; Colour 1 is the low plane, colour 2 the high plane, colour 3 both.
    .byte $00, $00, $00, $00, $00, $00, $00, $00,  $00, $00, $00, $00, $00, $00, $00, $00  ; $00 blank
    .byte $FF, $80, $80, $80, $FF, $08, $08, $08,  $00, $7F, $7F, $7F, $00, $F7, $F7, $F7  ; $01 bricks
    .byte $FF, $FF, $6D, $00, $00, $00, $00, $00,  $FF, $FF, $FF, $FF, $FF, $FF, $FF, $FF  ; $02 grass
    .byte $00, $0E, $3F, $7F, $FF, $FF, $7E, $00,  $00, $00, $00, $00, $00, $00, $00, $00  ; $03 cloud
    .byte $00, $70, $FC, $FE, $FF, $FF, $7E, $00,  $00, $00, $00, $00, $00, $00, $00, $00  ; $04
    .byte $10, $10, $38, $FE, $38, $6C, $44, $00,  $00, $00, $10, $38, $10, $00, $00, $00  ; $05 star
    .byte $03, $0F, $1F, $13, $13, $1F, $0F, $07,  $00, $00, $00, $0C, $0C, $00, $00, $00  ; $06 robot
    .byte $C0, $F0, $F8, $C8, $C8, $F8, $F0, $E0,  $00, $00, $00, $30, $30, $00, $00, $00  ; $07
    .byte $3F, $7F, $7F, $7F, $3F, $0F, $0C, $1C,  $00, $00, $00, $00, $00, $00, $0C, $1C  ; $08
    .byte $FC, $FE, $FE, $FE, $FC, $F0, $30, $38,  $00, $00, $00, $00, $00, $00, $30, $38  ; $09
    .res 6 * 16, 0                                                                       ; $0A-$0F
    .byte $38, $6C, $C6, $C6, $FE, $C6, $C6, $00,  $00, $00, $00, $00, $00, $00, $00, $00  ; A
    .byte $F8, $CC, $C6, $C6, $C6, $CC, $F8, $00,  $00, $00, $00, $00, $00, $00, $00, $00  ; D
    .byte $FE, $C0, $C0, $FC, $C0, $C0, $FE, $00,  $00, $00, $00, $00, $00, $00, $00, $00  ; E
    .byte $1E, $06, $06, $06, $C6, $C6, $7C, $00,  $00, $00, $00, $00, $00, $00, $00, $00  ; J
    .byte $C0, $C0, $C0, $C0, $C0, $C0, $FE, $00,  $00, $00, $00, $00, $00, $00, $00, $00  ; L
    .byte $C6, $EE, $FE, $D6, $C6, $C6, $C6, $00,  $00, $00, $00, $00, $00, $00, $00, $00  ; M
    .byte $C6, $E6, $F6, $DE, $CE, $C6, $C6, $00,  $00, $00, $00, $00, $00, $00, $00, $00  ; N
    .byte $7C, $C6, $C6, $C6, $C6, $C6, $7C, $00,  $00, $00, $00, $00, $00, $00, $00, $00  ; O
    .byte $FC, $C6, $C6, $FC, $C0, $C0, $C0, $00,  $00, $00, $00, $00, $00, $00, $00, $00  ; P
    .byte $7C, $C6, $C6, $C6, $D6, $CC, $76, $00,  $00, $00, $00, $00, $00, $00, $00, $00  ; Q
    .byte $FC, $C6, $C6, $FC, $D8, $CC, $C6, $00,  $00, $00, $00, $00, $00, $00, $00, $00  ; R
    .byte $7C, $C6, $C0, $7C, $06, $C6, $7C, $00,  $00, $00, $00, $00, $00, $00, $00, $00  ; S
    .byte $FE, $30, $30, $30, $30, $30, $30, $00,  $00, $00, $00, $00, $00, $00, $00, $00  ; T
    .byte $C6, $C6, $C6, $C6, $C6, $C6, $7C, $00,  $00, $00, $00, $00, $00, $00, $00, $00  ; U
