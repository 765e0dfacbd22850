#include "cartridge/image.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace NES {

void refuseNonImage(const std::vector<uint8_t>& image) {
    if (image.size() < 16 || std::memcmp(image.data(), "NES\x1A", 4) != 0)
        throw std::invalid_argument("not an iNES image: " +
                                    (image.size() < 16 ? "only " + std::to_string(image.size()) + " bytes"
                                                       : std::string("the first four bytes are not 'NES' 0x1A")));
}

std::unique_ptr<ROM> parseCartridgeImage(const std::vector<uint8_t>& image, bool quiet) {
    refuseNonImage(image);
    auto rom = std::make_unique<ROM>();
    rom->quiet = quiet;
    switch (rom->parseImage(image.data(), image.size())) {
        case ParseResult::Ok: break;
        case ParseResult::NotINES: throw std::invalid_argument("not an iNES image");
        case ParseResult::SizeTooLarge:
            throw std::invalid_argument("the iNES header announces a ROM size that does not fit 2 GiB");
        case ParseResult::OutOfMemory: throw std::bad_alloc();
    }
    return rom;
}

}  // namespace NES
