#include "cartridge/boards.h"

#include <cstdio>

namespace NES {

// Each board's constructor, defined in the board's own file.
std::unique_ptr<Mapper> makeNROM();
std::unique_ptr<Mapper> makeMMC1();
std::unique_ptr<Mapper> makeUxROM();
std::unique_ptr<Mapper> makeCNROM();
std::unique_ptr<Mapper> makeMMC3();
std::unique_ptr<Mapper> makeAxROM();
std::unique_ptr<Mapper> makeColorDreams();
std::unique_ptr<Mapper> makeCPROM();
std::unique_ptr<Mapper> makeBNROM();
std::unique_ptr<Mapper> makeNTDEC2722();
std::unique_ptr<Mapper> makeGxROM();
std::unique_ptr<Mapper> makeBF909x();
std::unique_ptr<Mapper> makeNINA0306();
std::unique_ptr<Mapper> makeUNROM180();
std::unique_ptr<Mapper> makeQuattro();
std::unique_ptr<Mapper> makeCNROM185();
std::unique_ptr<Mapper> makeFME7();
std::unique_ptr<Mapper> makeTxSROM();
std::unique_ptr<Mapper> makeTQROM();
std::unique_ptr<Mapper> makeNamco108();
std::unique_ptr<Mapper> makeVRC1();
std::unique_ptr<Mapper> makeJaleco87();
std::unique_ptr<Mapper> makeJF11();
std::unique_ptr<Mapper> makeBandai152();
std::unique_ptr<Mapper> makeSunsoft1();
std::unique_ptr<Mapper> makeAction52();
std::unique_ptr<Mapper> makeNamco118();
std::unique_ptr<Mapper> makeNamco118OneScreen();
std::unique_ptr<Mapper> makeNamco3425();
std::unique_ptr<Mapper> makeTC0190();
std::unique_ptr<Mapper> makeVRC();
std::unique_ptr<Mapper> makeVRC2a();
// Boards that switch pattern memory on the PPU's fetches, or put CHR ROM in
// the nametables.
std::unique_ptr<Mapper> makeMMC2();
std::unique_ptr<Mapper> makeMMC4();
std::unique_ptr<Mapper> makeSunsoft4();

// Konami VRC6 and its sound.
std::unique_ptr<Mapper> makeVRC6a();
std::unique_ptr<Mapper> makeVRC6b();

// The boards with IRQ counters of the Taito, Namco, Jaleco, Tengen and
// Konami VRC7 chips.
std::unique_ptr<Mapper> makeTC0690();
std::unique_ptr<Mapper> makeNamco175();
std::unique_ptr<Mapper> makeSS88006();
std::unique_ptr<Mapper> makeRambo1();
std::unique_ptr<Mapper> makeVRC7();

// Nintendo MMC5.
std::unique_ptr<Mapper> makeMMC5();
// The Bandai FCG boards: the FCG-1/2 and LZ93D50 chips, with an EEPROM or
// RAM.
std::unique_ptr<Mapper> makeBandaiFCG();
std::unique_ptr<Mapper> makeBandaiFCGRam();
std::unique_ptr<Mapper> makeBandaiFCG24C01();
// The Namco 163 with its wavetable sound.
std::unique_ptr<Mapper> makeN163();

namespace {

// By increasing number.
constexpr BoardRow kBoards[] = {
    {0, "NROM", makeNROM},
    {1, "MMC1", makeMMC1, 1u, 32768},
    {2, "UxROM", makeUxROM},
    {3, "CNROM", makeCNROM},
    {4, "MMC3", makeMMC3, 1u, 8192, (1u << 1) | (1u << 4)},
    {5, "MMC5", makeMMC5, 1u, 65536},
    {7, "AxROM", makeAxROM},
    {9, "MMC2", makeMMC2},
    {10, "MMC4", makeMMC4},
    {11, "Color Dreams", makeColorDreams},
    {13, "CPROM", makeCPROM},
    // Submapper 4 FCG-1/2, 5 LZ93D50.
    {16, "Bandai FCG", makeBandaiFCG, 0b110001},
    {18, "Jaleco SS88006", makeSS88006},
    {19, "Namco 163", makeN163},
    // Submappers name the address lines that pick the registers: 21 1
    // VRC4a, 2 VRC4c; 23 1 VRC4f, 2 VRC4e, 3 VRC2b; 25 1 VRC4b, 2 VRC4d,
    // 3 VRC2c.
    {21, "VRC4a/VRC4c", makeVRC, 0b111},
    {22, "VRC2a", makeVRC2a},
    {23, "VRC2b/VRC4e/VRC4f", makeVRC, 0b1111},
    {24, "VRC6a", makeVRC6a},
    {25, "VRC2c/VRC4b/VRC4d", makeVRC, 0b1111},
    {26, "VRC6b", makeVRC6b},
    {33, "Taito TC0190", makeTC0190},
    // Submapper 1 NINA-001, 2 BNROM.
    {34, "BNROM/NINA-001", makeBNROM, 0b111},
    {40, "NTDEC 2722", makeNTDEC2722},
    {48, "Taito TC0690", makeTC0690},
    {64, "RAMBO-1", makeRambo1},
    {66, "GxROM", makeGxROM},
    {68, "Sunsoft-4", makeSunsoft4},
    {69, "FME-7", makeFME7},
    {71, "Camerica BF909x", makeBF909x},
    {75, "VRC1", makeVRC1},
    {79, "NINA-03/06", makeNINA0306},
    // Submapper 1 VRC7b (A3), 2 VRC7a (A4).
    {85, "VRC7", makeVRC7, 0b111},
    {87, "Jaleco 87", makeJaleco87},
    {88, "Namco 118", makeNamco118},
    {95, "Namco 3425", makeNamco3425},
    {118, "TxSROM", makeTxSROM},
    {119, "TQROM", makeTQROM},
    {140, "Jaleco JF-11/14", makeJF11},
    {152, "Bandai 152", makeBandai152},
    {153, "Bandai FCG with RAM", makeBandaiFCGRam},
    {154, "Namco 118 one-screen", makeNamco118OneScreen},
    {159, "Bandai FCG with X24C01", makeBandaiFCG24C01},
    {180, "UNROM 180", makeUNROM180},
    {184, "Sunsoft-1", makeSunsoft1},
    // Submappers 4-7: the value that enables CHR.
    {185, "CNROM 185", makeCNROM185, 0b11110001},
    {206, "Namco 108", makeNamco108},
    // Submapper 1 Namco 175, 2 Namco 340.
    {210, "Namco 175/340", makeNamco175, 0b111},
    {228, "Action 52", makeAction52},
    {232, "Camerica Quattro", makeQuattro},
};

// A board the registry lacks: no registers, and no banks placed.
class UnknownBoard final : public Mapper {};

}  // namespace

BoardList boards() { return {kBoards, sizeof kBoards / sizeof kBoards[0]}; }

const BoardRow* findBoard(int32_t number) {
    for (const BoardRow& row : boards())
        if (row.number == number) return &row;
    return nullptr;
}

std::string supportedBoardsText() {
    std::string text;
    for (const BoardRow& row : boards()) {
        if (!text.empty()) text += ", ";
        text += std::to_string(row.number) + " " + row.name;
    }
    return text;
}

std::unique_ptr<Mapper> makeMapper(int32_t number) {
    if (const BoardRow* row = findBoard(number)) return row->make();
    return std::make_unique<UnknownBoard>();
}

}  // namespace NES
