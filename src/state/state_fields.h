// Field-by-field descriptions of the machine's units. Each record (CPU with
// the joypads, PPU, APU, mapper) lists its fields once, in one function next
// to its unit, that a StateFields object walks in one of five modes:
// measuring the size of a snapshot, saving, checking a snapshot without
// touching the machine, loading it, and listing the fields (name, place,
// width, range) for the tools that reach fields by name: the differential
// compare against the literal models and the white-box test module.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace NES {

// Cycle counters stay far from the int64 limits, so the differences the
// frame loop and the APU sequencer form cannot overflow.
constexpr int64_t kMaxCycles = int64_t{1} << 60;

// Where else a block's bytes may be found, page by page: the cartridge's
// program or pattern ROM, which a compact snapshot names instead of storing.
enum class BlockSource : uint8_t { None, Prg, Chr };

// A compact snapshot that ends before its records do; the console names
// the snapshot's length with it.
class SnapshotCutShort : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// How a compact snapshot holds the blocks (console/snapshot_coder.h): each
// call takes one whole block, so the numbers between them are walked inline.
class BlockCoder {
public:
    struct Shape {
        const char* name;    // "unit.field", as refusals name it
        BlockSource source;  // cartridge pages it may name
        bool squeezed;       // a picture: packed as a whole, not page by page
    };
    virtual ~BlockCoder() = default;
    // The most bytes `save` can write for a block of `size` bytes.
    virtual size_t bound(const Shape& shape, size_t size) = 0;
    // Each returns the bytes of the snapshot it wrote or read. `check`
    // throws std::invalid_argument naming the block, and changes nothing
    // the machine holds; `load` takes what `check` accepted.
    virtual size_t save(const Shape& shape, const uint8_t* data, size_t size, uint8_t* out) = 0;
    virtual size_t check(const Shape& shape, size_t size, const uint8_t* in, size_t available) = 0;
    virtual size_t load(const Shape& shape, uint8_t* data, size_t size, const uint8_t* in) = 0;
    // While loading, before the next (squeezed) block: the bytes it will
    // hold, or nullptr when it keeps those it has.
    virtual const uint8_t* incoming(size_t size) = 0;
};

class StateFields {
public:
    enum class Mode { Measure, Save, Check, Load, List };

    // What a field is to the tools that walk the records, as bits.
    enum Use : uint8_t {
        kSaved = 1,     // in snapshots
        kCompared = 2,  // compared against the literal models
        kPicture = 4,   // ... only where the picture and the samples are
    };
    enum class Kind : uint8_t { Unsigned, Signed, Flag, Real };

    // One listed field: a number, an element of an array (index >= 0), or
    // a block of `count` numbers.
    struct Field {
        const char* name;  // "unit.field", as snapshot refusals name it
        int index;         // the element's index in its array, or -1
        Kind kind;
        uint8_t width;  // bytes of one number
        uint8_t use;    // Use bits
        bool block;
        void* at;                     // the number in the unit, or the block's owner
        void* (*owned)(void* owner);  // a block the unit holds by pointer: its numbers
        size_t count;                 // numbers: 1 unless a block
        size_t position;              // the field's offset in the snapshot's records
        int64_t lo, hi;               // the snapshot's range (Unsigned: as uint64 bits)

        // The (first) number, for a field listed at `at`.
        void* data(void* listedAt) const { return owned ? owned(listedAt) : listedAt; }
        void* data() const { return data(at); }
    };

    // Save writes to `out`; Check and Load read from `in`, which the caller
    // has already found to be exactly as long as Measure said.
    StateFields(Mode mode, uint8_t* out, const uint8_t* in) : mode_(mode), out_(out), in_(in) {}
    // A compact snapshot: the blocks go through `coder`, and Check reads no
    // further than `inSize` bytes (the records' length is not known before).
    StateFields(Mode mode, uint8_t* out, const uint8_t* in, BlockCoder* coder, size_t inSize)
        : mode_(mode), out_(out), in_(in), coder_(coder), inSize_(inSize) {}
    // Lists every field into `fields`.
    explicit StateFields(std::vector<Field>& fields) : mode_(Mode::List), listing_(&fields) {}

    Mode mode() const { return mode_; }
    bool loading() const { return mode_ == Mode::Load; }
    size_t position() const { return at_; }
    // While loading, the bytes the next block will hold; nullptr when a
    // compact snapshot's block keeps the bytes it has.
    const uint8_t* incomingBlock(size_t size) { return coder_ ? coder_->incoming(size) : in_ + at_; }

    // How the next field is used, when not as state saved and compared.
    // A field of the fast path alone, which the literal models do not keep:
    StateFields& fastPathOnly() { return use(kSaved); }
    // Compared only with the picture and the samples:
    StateFields& picture() { return use(kSaved | kCompared | kPicture); }
    // Not saved: rebuilt from other fields on restore.
    StateFields& rebuilt() { return use(static_cast<uint8_t>(next_ & ~kSaved)); }
    // A setting of the console the unit was built with, not its state:
    // neither saved nor compared, only reachable by name.
    StateFields& setting() { return use(0); }
    // Where the next block's pages may also be found (compact snapshots).
    StateFields& foundIn(BlockSource source) {
        source_ = source;
        return *this;
    }
    // The next block is a picture, packed as a whole in compact snapshots.
    StateFields& squeezed() {
        squeezed_ = true;
        return *this;
    }

    // Integers, little-endian, in the width of the field. Check refuses a
    // value outside lo-hi; every mode returns the field's value as saved or
    // as read, so a record can check one field against another.
    template <typename T>
    T number(const char* name, T& field, T lo = std::numeric_limits<T>::min(), T hi = std::numeric_limits<T>::max()) {
        return element(name, -1, field, lo, hi);
    }
    // Element `index` of the array `name`, for arrays whose elements the
    // record interleaves with other fields. Refusals name the array.
    template <typename T>
    T element(const char* name, int index, T& field, T lo = std::numeric_limits<T>::min(),
              T hi = std::numeric_limits<T>::max()) {
        static_assert(std::numeric_limits<T>::is_integer, "integers only");
        if (!numberSaved(name, index, &field, std::is_signed<T>::value ? Kind::Signed : Kind::Unsigned, sizeof(T),
                         static_cast<int64_t>(lo), static_cast<int64_t>(hi)))
            return field;
        using U = typename std::make_unsigned<T>::type;
        switch (mode_) {
            case Mode::Measure: at_ += sizeof(T); return field;
            case Mode::Check:
                if (inSize_ - at_ < sizeof(T)) refuseEnd(name);
                break;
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
        if (mode_ == Mode::Check) {
            if (value < lo || value > hi)
                refuse(name, std::to_string(value), std::to_string(lo) + "-" + std::to_string(hi));
            for (int k = 0; k < watched_; ++k)
                if (watches_[k].at == &field) *watches_[k].into = static_cast<int64_t>(value);
        }
        if (mode_ == Mode::Load) field = value;
        return value;
    }
    // Every element of an array in turn.
    template <typename T, size_t N>
    void numbers(const char* name, T (&field)[N], T lo = std::numeric_limits<T>::min(),
                 T hi = std::numeric_limits<T>::max()) {
        for (size_t i = 0; i < N; ++i) element(name, static_cast<int>(i), field[i], lo, hi);
    }

    // A bool, stored as one byte 0 or 1.
    bool flag(const char* name, bool& field) { return flagElement(name, -1, field); }
    bool flagElement(const char* name, int index, bool& field) {
        if (!numberSaved(name, index, &field, Kind::Flag, 1, 0, 1)) return field;
        uint8_t byte = field ? 1 : 0;
        byte = number<uint8_t>(name, byte, 0, 1);
        if (mode_ == Mode::Load) field = byte != 0;
        return byte != 0;
    }
    template <size_t N>
    void flags(const char* name, bool (&field)[N]) {
        for (size_t i = 0; i < N; ++i) flagElement(name, static_cast<int>(i), field[i]);
    }

    // A float, as its 32 IEEE bits; Check refuses values outside lo-hi (and NaN).
    float real(const char* name, float& field, float lo, float hi) {
        static_assert(sizeof(float) == 4, "32-bit float");
        if (!numberSaved(name, -1, &field, Kind::Real, 4, 0, 0)) return field;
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

    // A block of numbers, copied as they are in memory (no range): an
    // array of the unit's, or one the unit owns.
    template <typename T, size_t N>
    void block(const char* name, T (&field)[N]) {
        blockAt(name, field, field, N, nullptr);
    }
    template <typename T>
    void block(const char* name, std::unique_ptr<T[]>& field, size_t count) {
        blockAt(name, field.get(), &field, count,
                [](void* owner) -> void* { return static_cast<std::unique_ptr<T[]>*>(owner)->get(); });
    }

    // For rules between records: while checking, the value read for the
    // number at `at` goes to `into` as well (a few such numbers at most).
    void watch(const void* at, int64_t* into) {
        if (watched_ < kWatches) watches_[watched_++] = {at, into};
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
    [[noreturn]] void refuseEnd(const char* name) const {
        throw SnapshotCutShort(std::string("it ends inside field ") + name);
    }

private:
    StateFields& use(uint8_t bits) {
        next_ = bits;
        return *this;
    }
    // Lists the number in List mode, and skips a field that is not saved in
    // the others; true when the snapshot modes go on to save or read it.
    bool numberSaved(const char* name, int index, void* at, Kind kind, size_t width, int64_t lo, int64_t hi) {
        if (next_ == (kSaved | kCompared) && mode_ != Mode::List) return true;  // the usual case
        const uint8_t use = next_;
        next_ = kSaved | kCompared;
        if (mode_ == Mode::List) {
            list(Field{name, index, kind, static_cast<uint8_t>(width), use, false, at, nullptr, 1, at_, lo, hi});
            if (use & kSaved) at_ += width;
            return false;
        }
        return (use & kSaved) != 0;
    }
    void list(const Field& field) { listing_->push_back(field); }

    template <typename T>
    void blockAt(const char* name, T* numbers, void* listedAt, size_t count, void* (*owned)(void*)) {
        static_assert(std::numeric_limits<T>::is_integer, "integers only");
        const size_t size = count * sizeof(T);
        if (mode_ == Mode::List) {
            list(Field{name, -1, std::is_signed<T>::value ? Kind::Signed : Kind::Unsigned, sizeof(T), next_, true,
                       listedAt, owned, count, at_, 0, 0});
            if (next_ & kSaved) at_ += size;
            next_ = kSaved | kCompared;
            source_ = BlockSource::None;
            squeezed_ = false;
            return;
        }
        const bool saved = (next_ & kSaved) != 0;
        next_ = kSaved | kCompared;
        const BlockCoder::Shape shape{name, source_, squeezed_};
        source_ = BlockSource::None;
        squeezed_ = false;
        if (!saved) return;
        if (coder_) {
            uint8_t* bytes = reinterpret_cast<uint8_t*>(numbers);
            switch (mode_) {
                case Mode::Measure: at_ += coder_->bound(shape, size); break;
                case Mode::Save: at_ += coder_->save(shape, bytes, size, out_ + at_); break;
                case Mode::Check: at_ += coder_->check(shape, size, in_ + at_, inSize_ - at_); break;
                case Mode::Load: at_ += coder_->load(shape, bytes, size, in_ + at_); break;
                case Mode::List: break;
            }
            return;
        }
        if (mode_ == Mode::Save) std::memcpy(out_ + at_, numbers, size);
        else if (mode_ == Mode::Load) std::memcpy(numbers, in_ + at_, size);
        at_ += size;
    }

    Mode mode_;
    uint8_t* out_ = nullptr;
    const uint8_t* in_ = nullptr;
    std::vector<Field>* listing_ = nullptr;
    static constexpr int kWatches = 4;
    struct Watch {
        const void* at;
        int64_t* into;
    };
    Watch watches_[kWatches] = {};
    int watched_ = 0;
    BlockCoder* coder_ = nullptr;
    size_t inSize_ = std::numeric_limits<size_t>::max();
    size_t at_ = 0;
    uint8_t next_ = kSaved | kCompared;
    BlockSource source_ = BlockSource::None;
    bool squeezed_ = false;
};

// A unit's record as places in the unit: listed once, from any unit of the
// type, each field then found at the same offset in every unit of it. A
// record lists only its unit's own members (blocks also through pointers
// the unit owns), which the constructor checks.
template <typename Unit>
class RecordLayout {
public:
    explicit RecordLayout(Unit& unit) {
        StateFields io(fields_);
        unit.fields(io);
        for (const StateFields::Field& field : fields_) {
            const auto offset = reinterpret_cast<uintptr_t>(field.at) - reinterpret_cast<uintptr_t>(&unit);
            if (offset >= sizeof(Unit))
                throw std::logic_error(std::string("record field ") + field.name + " lies outside its unit");
            offsets_.push_back(offset);
        }
    }
    const std::vector<StateFields::Field>& fields() const { return fields_; }
    // Field k's (first) number in `unit`.
    void* in(Unit& unit, size_t k) const { return fields_[k].data(reinterpret_cast<uint8_t*>(&unit) + offsets_[k]); }

private:
    std::vector<StateFields::Field> fields_;
    std::vector<uintptr_t> offsets_;
};

}  // namespace NES
