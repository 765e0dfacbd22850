// Field-by-field (de)serialisation of the machine for in-memory snapshots.
// Each record (CPU, PPU, APU, mapper) lists its fields once, in one function
// that a StateFields object walks in one of four modes: measuring the size,
// saving, checking a snapshot without touching the machine, and loading it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace NES {

class StateFields {
public:
    enum class Mode { Measure, Save, Check, Load };

    // Save writes to `out`; Check and Load read from `in`, which the caller
    // has already found to be exactly as long as Measure said.
    StateFields(Mode mode, uint8_t* out, const uint8_t* in) : mode_(mode), out_(out), in_(in) {}

    Mode mode() const { return mode_; }
    bool loading() const { return mode_ == Mode::Load; }
    size_t position() const { return at_; }
    // The bytes the next field will be read from (Check and Load).
    const uint8_t* incoming() const { return in_ + at_; }

    // Integers, little-endian, in the width of the field. Check refuses a
    // value outside lo-hi; every mode returns the field's value as saved or
    // as read, so a record can check one field against another.
    template <typename T>
    T number(const char* name, T& field, T lo = std::numeric_limits<T>::min(),
             T hi = std::numeric_limits<T>::max()) {
        static_assert(std::numeric_limits<T>::is_integer, "integers only");
        using U = typename std::make_unsigned<T>::type;
        switch (mode_) {
            case Mode::Measure: at_ += sizeof(T); return field;
            case Mode::Save: {
                const U u = static_cast<U>(field);
                for (size_t i = 0; i < sizeof(T); ++i) out_[at_ + i] = static_cast<uint8_t>(u >> (8 * i));
                at_ += sizeof(T);
                return field;
            }
            default: break;
        }
        U u = 0;
        for (size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>(u | static_cast<U>(in_[at_ + i]) << (8 * i));
        at_ += sizeof(T);
        const T value = static_cast<T>(u);
        if (mode_ == Mode::Check && (value < lo || value > hi))
            refuse(name, std::to_string(value), std::to_string(lo) + "-" + std::to_string(hi));
        if (mode_ == Mode::Load) field = value;
        return value;
    }

    // A bool, stored as one byte 0 or 1.
    bool flag(const char* name, bool& field) {
        uint8_t byte = field ? 1 : 0;
        byte = number<uint8_t>(name, byte, 0, 1);
        if (mode_ == Mode::Load) field = byte != 0;
        return byte != 0;
    }

    // A float, as its 32 IEEE bits; Check refuses values outside lo-hi (and NaN).
    float real(const char* name, float& field, float lo, float hi) {
        static_assert(sizeof(float) == 4, "32-bit float");
        uint32_t bits;
        std::memcpy(&bits, &field, 4);
        bits = number<uint32_t>(name, bits);
        float value;
        std::memcpy(&value, &bits, 4);
        if (mode_ == Mode::Check && !(value >= lo && value <= hi))
            refuse(name, std::to_string(value), std::to_string(lo) + " to " + std::to_string(hi));
        if (mode_ == Mode::Load) field = value;
        return value;
    }

    // A block of bytes, copied as it is.
    void bytes(uint8_t* field, size_t count) {
        if (mode_ == Mode::Save) std::memcpy(out_ + at_, field, count);
        else if (mode_ == Mode::Load) std::memcpy(field, in_ + at_, count);
        at_ += count;
    }

    // A rule between fields; Check refuses the snapshot when it does not
    // hold, with the text `what()` makes (only then, so a sound snapshot
    // builds no strings).
    template <typename Describe>
    void require(bool holds, Describe what) {
        if (mode_ == Mode::Check && !holds) throw std::invalid_argument("snapshot holds " + what());
    }

    [[noreturn]] static void refuse(const char* name, const std::string& value, const std::string& range) {
        throw std::invalid_argument(std::string("snapshot field ") + name + " is " + value + ", expected " + range);
    }

private:
    Mode mode_;
    uint8_t* out_;
    const uint8_t* in_;
    size_t at_ = 0;
};

}  // namespace NES
