// _quarnel_testing: white-box access to the records behind a quarnel.NES
// object, for the test suite only. It shares the NES type with quarnel
// through pybind11's common type registry.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "session/battery.h"
#include "cartridge/board_fields.h"
#include "cartridge/boards.h"
#include "cartridge/loading.h"
#include "state/state_fields.h"
#include "session/nes_unit.h"
#include "console/hardware_timing.h"
#include "cpu/cycle_interpreter.h"
#include "reference/reference.h"

namespace py = pybind11;
using namespace NES;

namespace {

py::bytes bytesOf(const uint8_t* data, size_t size) { return py::bytes(reinterpret_cast<const char*>(data), size); }

py::object text(const char* s) { return s ? py::object(py::str(s)) : py::object(py::none()); }

// Read-write property for a plain field, through a member pointer.
#define FIELD(Class, name) def_readwrite(#name, &Class::name)

// ---- Record fields by name ----
// Every field a unit's record lists (cpu/cpu_state.cpp, ppu/ppu_state.cpp,
// apu/apu_state.cpp) is a property of the unit's class, named as in the
// record without the unit: numbers as int (bool, float), arrays as lists,
// byte blocks as bytes, other blocks as lists, each found at its place in
// the unit (RecordLayout).

using Field = StateFields::Field;

// Number `i` of a field whose numbers start at `data`, as a Python object.
py::object numberOf(const Field& field, const void* data, size_t i) {
    const uint8_t* at = static_cast<const uint8_t*>(data) + i * field.width;
    uint64_t u = 0;
    std::memcpy(&u, at, field.width);  // little-endian
    switch (field.kind) {
        case StateFields::Kind::Flag: return py::bool_(u != 0);
        case StateFields::Kind::Real: {
            float value;
            std::memcpy(&value, at, 4);
            return py::float_(value);
        }
        case StateFields::Kind::Signed: {
            const int shift = 64 - 8 * field.width;
            return py::int_(static_cast<int64_t>(u << shift) >> shift);
        }
        default: return py::int_(u);
    }
}

// The least and greatest value a field's width holds (Flag: 0 and 1).
int64_t lowest(const Field& field) {
    if (field.kind != StateFields::Kind::Signed) return 0;
    return field.width == 8 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (8 * field.width - 1));
}
uint64_t highest(const Field& field) {
    if (field.kind == StateFields::Kind::Flag) return 1;
    if (field.kind == StateFields::Kind::Signed) return (uint64_t{1} << (8 * field.width - 1)) - 1;
    return field.width == 8 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << (8 * field.width)) - 1;
}

std::string typeName(py::handle value) { return py::str(py::type::of(value).attr("__name__")); }

// Writes `value` as number `i` of a field whose numbers start at `data`,
// refusing what the field cannot hold.
void setNumber(const Field& field, void* data, size_t i, py::handle value) {
    uint8_t* at = static_cast<uint8_t*>(data) + i * field.width;
    const std::string name = field.name;
    if (field.kind == StateFields::Kind::Real) {
        if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr()))
            throw py::type_error(name + " takes a number, not " + typeName(value));
        const float number = static_cast<float>(value.cast<double>());
        std::memcpy(at, &number, 4);
        return;
    }
    if (!PyLong_Check(value.ptr())) throw py::type_error(name + " takes an integer, not " + typeName(value));
    uint64_t bits = 0;
    bool inRange = false;
    if (field.kind == StateFields::Kind::Unsigned && field.width == 8) {
        if (PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_GE) == 1) {
            bits = PyLong_AsUnsignedLongLong(value.ptr());
            inRange = !PyErr_Occurred();
        }
        PyErr_Clear();
    } else {
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        inRange =
            !overflow && number >= lowest(field) && (number < 0 || static_cast<uint64_t>(number) <= highest(field));
        bits = static_cast<uint64_t>(number);
    }
    if (!inRange)
        throw py::value_error(name + " holds " + std::to_string(lowest(field)) + " to " +
                              std::to_string(highest(field)) + ", not " + std::string(py::str(value)));
    std::memcpy(at, &bits, field.width);  // little-endian
}

// The property for the fields at `places` of a layout (one number, one
// block, or the elements of an array in index order).
template <typename Unit, typename Class>
void addProperty(Class& cls, const std::string& attribute, std::shared_ptr<const RecordLayout<Unit>> layout,
                 std::vector<size_t> places) {
    auto get = [layout, places](Unit& unit) -> py::object {
        const Field& first = layout->fields()[places[0]];
        void* data = layout->in(unit, places[0]);
        if (first.block) {
            if (first.width == 1 && first.kind == StateFields::Kind::Unsigned)
                return py::bytes(static_cast<const char*>(data), first.count);
            py::list numbers;
            for (size_t i = 0; i < first.count; ++i) numbers.append(numberOf(first, data, i));
            return std::move(numbers);
        }
        if (first.index < 0) return numberOf(first, data, 0);
        py::list numbers;
        for (size_t place : places) numbers.append(numberOf(layout->fields()[place], layout->in(unit, place), 0));
        return std::move(numbers);
    };
    auto set = [layout, places](Unit& unit, py::object value) {
        const Field& first = layout->fields()[places[0]];
        void* data = layout->in(unit, places[0]);
        if (first.index < 0 && !first.block) return setNumber(first, data, 0, value);
        const size_t count = first.block ? first.count : places.size();
        if (first.block && first.width == 1 && PyObject_CheckBuffer(value.ptr())) {
            const py::buffer_info bytes = py::buffer(value).request();
            if (static_cast<size_t>(bytes.size * bytes.itemsize) != count)
                throw py::value_error(std::string(first.name) + " takes " + std::to_string(count) + " bytes, not " +
                                      std::to_string(bytes.size * bytes.itemsize));
            std::memcpy(data, bytes.ptr, count);
            return;
        }
        if (!PySequence_Check(value.ptr()) || static_cast<size_t>(py::len(value)) != count)
            throw py::value_error(std::string(first.name) + " takes a sequence of " + std::to_string(count) +
                                  " numbers");
        const py::sequence numbers = py::reinterpret_borrow<py::sequence>(value);
        for (size_t i = 0; i < count; ++i) {
            if (first.block) setNumber(first, data, i, numbers[i]);
            else setNumber(layout->fields()[places[i]], layout->in(unit, places[i]), 0, numbers[i]);
        }
    };
    cls.def_property(attribute.c_str(), get, set);
}

// A property per field of the record `prototype` lists.
template <typename Unit, typename Class>
void recordProperties(Class& cls, Unit& prototype) {
    const auto layout = std::make_shared<const RecordLayout<Unit>>(prototype);
    const std::vector<Field>& fields = layout->fields();
    std::vector<std::string> order;
    std::map<std::string, std::vector<size_t>> places;
    for (size_t k = 0; k < fields.size(); ++k) {
        const std::string name = fields[k].name;
        if (places.find(name) == places.end()) order.push_back(name);
        places[name].push_back(k);
    }
    for (const std::string& name : order) {
        std::vector<size_t>& at = places[name];
        // Elements in index order (a record may interleave two arrays).
        std::sort(at.begin(), at.end(), [&](size_t a, size_t b) { return fields[a].index < fields[b].index; });
        addProperty<Unit>(cls, name.substr(name.find('.') + 1), layout, at);
    }
}

}  // namespace

PYBIND11_MODULE(_quarnel_testing, m) {
    py::module_::import("quarnel");

    // Prototype units, for the names and places of their records' fields.
    auto cpuPrototype = std::make_unique<CPU>();
    // The hardware model's fields too, so they are properties on every CPU.
    cpuPrototype->hardware = true;
    auto ppuPrototype = std::make_unique<PPU>(cpuPrototype.get());
    auto apuPrototype = std::make_unique<APU>();
    // With the hardware model's fields too (a standard APU has them, unused).
    apuPrototype->hardware = true;

    py::class_<CPU, std::unique_ptr<CPU, py::nodelete>> cpuClass(m, "CPU");
    recordProperties(cpuClass, *cpuPrototype);
    cpuClass.def("getFlag", &CPU::getFlag)
        .def("setFlag", &CPU::setFlag)
        .def("step", &CPU::step)
        // A hardware console's accesses go through its own bus (the units
        // brought up to the CPU's cycle where they lag behind it).
        .def(
            "busRead",
            [](CPU& c, uint16_t a, bool notify) { return c.hardware ? c.hardwareRead(a) : c.busRead(a, notify); },
            py::arg("address"), py::arg("notifyMapper") = true)
        .def("busWrite",
             [](CPU& c, uint16_t a, uint8_t v) {
                 if (c.hardware) c.hardwareWrite(a, v);
                 else c.busWrite(a, v);
             })
        // The hardware frame loop's predictions, derived and never saved.
        .def_readonly("pollCycle", &CPU::pollCycle)
        .def_readonly("dmaCycle", &CPU::dmaCycle)
        .def_readonly("apuIrq", &CPU::apuIrq)
        .def("mirrorAddress", &CPU::mirrorAddress)
        .def("mnemonic", [](const CPU& c, int op) { return text(c.mnemonics[op]); })
        .def("modeName", [](const CPU& c, int op) { return text(c.modeNames[op]); })
        // The reference CPU's opcode table (src/reference/cpu_table.cpp).
        .def("hasAddressingRoutine", [](const CPU&, int op) { return NES::reference::referenceHasAddressing(op); })
        .def("hasOperationRoutine", [](const CPU&, int op) { return NES::reference::referenceHasOperation(op); })
        .def("referenceMnemonic", [](const CPU&, int op) { return text(NES::reference::referenceMnemonic(op)); })
        .def("referenceModeName", [](const CPU&, int op) { return text(NES::reference::referenceModeName(op)); })
        .def("baseCycles", [](const CPU& c, int op) { return c.baseCycles[op]; })
        .def("pageCrossCycles", [](const CPU& c, int op) { return c.pageCrossCycles[op]; });

    py::class_<PPU, std::unique_ptr<PPU, py::nodelete>> ppuClass(m, "PPU");
    recordProperties(ppuClass, *ppuPrototype);
    ppuClass
        .def_property_readonly("mapperIsLinked",
                               [](const PPU& p) {
                                   return p.mapper != nullptr && p.rom != nullptr && p.context.cpu == p.cpu &&
                                       p.context.ppu == &p && p.context.apu == p.cpu->apu;
                               })
        .def("mirrorVramAddress", &PPU::mirrorVramAddress)
        .def("nextInterruptDot", &PPU::nextInterruptDot)
        .def("step", &PPU::step);

    py::class_<APU, std::unique_ptr<APU, py::nodelete>> apuClass(m, "APU");
    recordProperties(apuClass, *apuPrototype);
    // The hardware model's entry points, as the CPU and bus see them.
    apuClass.def_readwrite("dmcReadsItself", &APU::dmcReadsItself)
        .def("runHardware", &APU::runHardware)
        .def("hardwareWrite", &APU::hardwareWrite)
        .def("hardwareReadStatus", &APU::hardwareReadStatus)
        .def("irqLine", &APU::irqLine)
        .def("nextIrqCycle", &APU::nextIrqCycle)
        .def("dmcDmaWanted", &APU::dmcDmaWanted)
        .def("dmcDmaAddress", &APU::dmcDmaAddress)
        .def("dmcDmaDone", &APU::dmcDmaDone)
        .def("nextDmcDmaCycle", &APU::nextDmcDmaCycle)
        .def("hardwareReset", &APU::hardwareReset);

    // A board's registers are attributes named as in its snapshot record
    // without the board's prefix ("irqCounter" for "mmc3.irqCounter"), read
    // and set through the board's own field list.
    py::class_<Mapper, std::unique_ptr<Mapper, py::nodelete>>(m, "Mapper")
        .def_readonly("mapperNumber", &Mapper::mapperNumber)
        .def_readonly("capabilities", &Mapper::capabilities)
        // The registry's name without its spaces ("NTDEC2722"); DEFAULT_MAPPER
        // for a board the registry lacks.
        .def_property_readonly("className",
                               [](const Mapper& mp) -> std::string {
                                   const BoardRow* row = findBoard(mp.mapperNumber);
                                   if (!row) return "DEFAULT_MAPPER";
                                   std::string name = row->name;
                                   name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
                                   return name;
                               })
        .def_property_readonly("fields",
                               [](Mapper& mp) {
                                   BoardFields io;
                                   mp.fields(io);
                                   std::vector<std::string> names;
                                   for (const BoardFields::Field& f : io.list()) names.push_back(f.name);
                                   return names;
                               })
        .def("__getattr__",
             [](Mapper& mp, const std::string& name) -> py::object {
                 BoardFields io;
                 mp.fields(io);
                 for (const BoardFields::Field& f : io.list()) {
                     const size_t dot = f.name.find('.');
                     if (f.name.compare(dot + 1, std::string::npos, name) != 0) continue;
                     if (f.isFlag) return py::bool_(f.value != 0);
                     return py::int_(f.value);
                 }
                 throw py::attribute_error("board " + std::to_string(mp.mapperNumber) + " has no register '" + name +
                                           "'");
             })
        .def("__setattr__", [](Mapper& mp, const std::string& name, int64_t value) {
            BoardFields io(name, value);
            mp.fields(io);
            if (!io.found())
                throw py::attribute_error("board " + std::to_string(mp.mapperNumber) + " has no register '" + name +
                                          "'");
        });

    py::class_<ROM, std::unique_ptr<ROM, py::nodelete>>(m, "ROM")
        .def_readonly("hasBattery", &ROM::hasBattery)
        .def_readonly("mirroring", &ROM::mirroring)
        .def_readonly("isINES", &ROM::isINES)
        .def_readonly("isNES20", &ROM::isNES20)
        .def_readonly("prgSize", &ROM::prgSize)
        .def_readonly("chrSize", &ROM::chrSize)
        .def_readonly("submapper", &ROM::submapper)
        .def_readonly("prgRamSize", &ROM::prgRamSize)
        .def_readonly("prgNvramSize", &ROM::prgNvramSize)
        .def_readonly("chrRamSize", &ROM::chrRamSize)
        .def_readonly("chrNvramSize", &ROM::chrNvramSize)
        .def_readonly("timing", &ROM::timing)
        .def_readonly("consoleType", &ROM::consoleType)
        .def_readonly("miscRoms", &ROM::miscRoms)
        .def_property_readonly("header", [](const ROM& r) { return bytesOf(r.header, 16); })
        .def_property_readonly("trainer", [](const ROM& r) { return bytesOf(r.trainer, 512); })
        .def_property_readonly("prgData",
                               [](const ROM& r) { return bytesOf(r.prgData.get(), static_cast<size_t>(r.prgSize)); })
        .def_property_readonly("chrData",
                               [](const ROM& r) { return bytesOf(r.chrData.get(), static_cast<size_t>(r.chrSize)); })
        .def_property_readonly("chrRamIsPatternMemory", [](const ROM& r) { return r.chrRam != nullptr; })
        .def_property_readonly(
            "mapper", [](const ROM& r) { return r.mapper.get(); }, py::return_value_policy::reference_internal)
        // Offset of chrBankPointer(n) from the start of its source.
        .def("chrBankOffset", [](ROM& r, int32_t n) { return r.chrBankPointer(n) - r.chrSource(); });

    // A unit handed out may have its fields set, the picture among them:
    // the next snapshot packs the picture anew.
    auto part = [](auto member) {
        return [member](NESUnit& unit) {
            unit.forgetSnapshotPictures();
            return (unit.*member).get();
        };
    };
    m.def("cpu", part(&NESUnit::cpu), py::return_value_policy::reference, py::keep_alive<0, 1>());
    m.def("ppu", part(&NESUnit::ppu), py::return_value_policy::reference, py::keep_alive<0, 1>());
    m.def("apu", part(&NESUnit::apu), py::return_value_policy::reference, py::keep_alive<0, 1>());
    m.def("rom", part(&NESUnit::rom), py::return_value_policy::reference, py::keep_alive<0, 1>());
    m.def("controllers", [](NESUnit& unit) {
        // The eight button bytes each port refers to (None for an empty port).
        std::vector<py::object> ports;
        for (const ButtonWord* word : unit.cpu->controllers)
            ports.push_back(word ? py::cast(word->load()) : py::none());
        return ports;
    });
    // The snapshot in the earlier, full format (version 1), as quarnel once
    // took it; restore() still takes it.
    m.def("fullSnapshot", [](NESUnit& unit) {
        std::string data(unit.fullSnapshotSize(), '\0');
        unit.withMachine("fullSnapshot", [&] { unit.saveFullSnapshot(reinterpret_cast<uint8_t*>(&data[0])); });
        return py::bytes(data);
    });
    m.def("writeStateBlock", [](NESUnit& unit) {
        uint8_t block[kStateBlockSize] = {};
        unit.rom->mapper->writeStateBlock(MapperContext{unit.cpu.get(), unit.ppu.get(), unit.apu.get()}, block);
        return bytesOf(block, sizeof block);
    });
    m.def("readStateBlock", [](NESUnit& unit, const std::string& block) {
        uint8_t bytes[kStateBlockSize] = {};
        std::memcpy(bytes, block.data(), std::min<size_t>(block.size(), sizeof bytes));
        unit.rom->mapper->readStateBlock(MapperContext{unit.cpu.get(), unit.ppu.get(), unit.apu.get()}, bytes);
        unit.forgetSnapshotPictures();
    });
    // The CPU, PPU and APU records as listed: one dict per field, in the
    // order of the records.
    m.def("recordFields", [](NESUnit& unit) {
        std::vector<Field> fields;
        StateFields io(fields);
        unit.cpu->fields(io);
        unit.ppu->fields(io);
        unit.apu->fields(io);
        static const char* const kinds[] = {"unsigned", "signed", "flag", "real"};
        py::list out;
        for (const Field& f : fields) {
            py::dict d;
            d["name"] = f.name;
            d["index"] = f.index;
            d["kind"] = kinds[static_cast<int>(f.kind)];
            d["width"] = f.width;
            d["count"] = f.count;
            d["block"] = f.block;
            d["position"] = f.position;
            d["saved"] = (f.use & StateFields::kSaved) != 0;
            d["compared"] = (f.use & StateFields::kCompared) != 0;
            d["picture"] = (f.use & StateFields::kPicture) != 0;
            // The snapshot's range of a number (None for blocks and floats).
            const bool ranged = !f.block && f.kind != StateFields::Kind::Real;
            const bool unsignedRange = f.kind != StateFields::Kind::Signed;
            d["lo"] = !ranged   ? py::object(py::none())
                : unsignedRange ? py::object(py::int_(static_cast<uint64_t>(f.lo)))
                                : py::object(py::int_(f.lo));
            d["hi"] = !ranged   ? py::object(py::none())
                : unsignedRange ? py::object(py::int_(static_cast<uint64_t>(f.hi)))
                                : py::object(py::int_(f.hi));
            out.append(d);
        }
        return out;
    });
    m.def("storeBatteryRam", [](NESUnit& unit) {
        return storeBatteryRam(unit.batteryFolder, unit.cpu->memory + kBatteryStart, kBatterySize);
    });
    m.def("storeBatteryStores", [](NESUnit& unit) {
        const char* file = "ram";
        return storeBatteryStores(unit.batteryFolder, *unit.rom->mapper, *unit.cpu, file);
    });
    m.def("batteryFilePath", [](NESUnit& unit) { return batteryFilePath(unit.batteryFolder); });
    m.def("flushStdout", [] { std::fflush(stdout); });
    m.def("step", [](NESUnit& unit) { unit.step(); });
    // Steps the unit until the PPU reaches (scanline, cycle) or passes it.
    m.def("runUntil", [](NESUnit& unit, int scanline, int cycle) {
        NES::PPU& p = *unit.ppu;
        for (int i = 0; i < 200000; ++i) {
            unit.step();
            if (p.scanline == scanline && p.cycle >= cycle && p.cycle < cycle + 30) return;
        }
        throw std::runtime_error("runUntil: position never reached");
    });
    // The literal models: one unit step with the PPU dot by dot and the APU
    // cycle by cycle, and the comparison of two units.
    m.def("referenceStep", [](NESUnit& unit) { NES::reference::unitStep(unit); });
    m.def("firstDifference", &NES::reference::firstDifference, py::arg("fast"), py::arg("literal"),
          py::arg("picture") = true, py::arg("audio") = true, py::arg("withPpu") = true);
    // Steps `fast` as runFrame does (NESUnit::advanceLagging: the PPU left
    // behind while nothing could see it, the APU brought up at each frame's
    // end) and `literal` with the literal models, `steps` times, comparing
    // the units after every step: the PPU and the APU too every `syncEvery`
    // steps (after bringing them up) and wherever the fast PPU is up to date,
    // the picture and the samples after every frame and the last step.
    // Returns (steps done, frames done, first difference or "").
    m.def(
        "differential",
        [](NESUnit& fast, NESUnit& literal, int64_t steps, int64_t syncEvery) -> py::tuple {
            int64_t frames = 0;
            uint64_t visibleDot = 0;
            for (int64_t i = 1; i <= steps; ++i) {
                const uint64_t frame = fast.ppu->frameCount;
                fast.advanceLagging(visibleDot);
                NES::reference::unitStep(literal);
                const bool newFrame = fast.ppu->frameCount != frame;
                frames += newFrame;
                const bool audio = newFrame || i == steps || i % syncEvery == 0;
                if (audio) {
                    fast.apu->catchUp(fast.cpu->cycles);
                    fast.catchUpPpu();
                }
                const bool withPpu = !fast.cpu->ppuBehind;
                std::string difference =
                    NES::reference::firstDifference(fast, literal, newFrame || i == steps, audio, withPpu);
                if (!difference.empty()) return py::make_tuple(i, frames, difference);
            }
            return py::make_tuple(steps, frames, std::string());
        },
        py::arg("fast"), py::arg("literal"), py::arg("steps"), py::arg("syncEvery") = 1);
    // The hardware model's DMC sample fetch as it halts a CPU read of
    // `address` (the halt, dummy and alignment cycles, the fetch), made at
    // once: the APU's DMC asks for none until its hardware model does.
    m.def("hardwareDmcDma",
          [](NESUnit& unit, uint16_t address) { NES::cycle::dmcDma<NES::HardwareTiming>(*unit.cpu, address); });
    // The hardware model: one instruction on the lag-free cycle CPU.
    m.def("hardwareReferenceStep", [](NESUnit& unit) { NES::reference::hardwareUnitStep(unit); });
    // Runs hardware-model `fast` in slices of `sliceCycles` CPU cycles (its
    // frame loop, the units lagging) and steps `literal` on the lag-free
    // cycle CPU up to the same cycle, comparing every field after each
    // slice. Returns (slices done, literal steps done, first difference or
    // "").
    m.def(
        "hardwareDifferential",
        [](NESUnit& fast, NESUnit& literal, int64_t slices, int64_t sliceCycles) -> py::tuple {
            int64_t steps = 0;
            for (int64_t i = 1; i <= slices; ++i) {
                fast.runSlice(fast.cpu->cycles + sliceCycles);
                while (literal.cpu->cycles < fast.cpu->cycles) {
                    NES::reference::hardwareUnitStep(literal);
                    ++steps;
                }
                std::string difference = NES::reference::firstDifference(fast, literal, false, true);
                if (difference.empty() && fast.ppu->frameCount != literal.ppu->frameCount)
                    difference = "frameCount: the literal unit ended its frame elsewhere";
                if (!difference.empty()) return py::make_tuple(i, steps, difference);
            }
            return py::make_tuple(slices, steps, std::string());
        },
        py::arg("fast"), py::arg("literal"), py::arg("slices"), py::arg("sliceCycles"));
    // Runs `fast` a frame at a time with runFrame and steps `literal` with
    // the literal models up to the same CPU cycle, comparing everything,
    // picture and samples too, after every frame. Returns (frames done,
    // first difference or "").
    m.def(
        "differentialFrames",
        [](NESUnit& fast, NESUnit& literal, int64_t frames) -> py::tuple {
            for (int64_t i = 1; i <= frames; ++i) {
                fast.runFrame();
                while (literal.cpu->cycles < fast.cpu->cycles) NES::reference::unitStep(literal);
                std::string difference = NES::reference::firstDifference(fast, literal, true, true);
                if (difference.empty() && fast.ppu->frameCount != literal.ppu->frameCount)
                    difference = "frameCount: the literal unit ended its frame elsewhere";
                if (!difference.empty()) return py::make_tuple(i, difference);
            }
            return py::make_tuple(frames, std::string());
        },
        py::arg("fast"), py::arg("literal"), py::arg("frames"));
    // The hardware APU of `fast` (its fast path) against that of `literal`
    // (the one-cycle oracle), driven alike by `ops`: (gap, kind, address,
    // value) run `gap` CPU cycles on, then in the next cycle a write (kind
    // 0), a $4015 read (1), or the DMC's DMA when it is wanted (2). After
    // every op all the APU's fields, the samples and the read values must
    // agree; and the fast APU's predictions, made after each op, must not be
    // later than the literal one's IRQ line rising or DMA being wanted.
    // Returns (ops done, first difference or "").
    m.def(
        "hardwareApuDifferential",
        [](NESUnit& fast, NESUnit& literal, const std::vector<std::tuple<int64_t, int, int, int>>& ops) -> py::tuple {
            APU& fa = *fast.apu;
            APU& la = *literal.apu;
            for (size_t i = 0; i < ops.size(); ++i) {
                const auto [gap, kind, address, value] = ops[i];
                const int64_t irqAt = fa.nextIrqCycle(), dmaAt = fa.nextDmcDmaCycle();
                const int64_t target = fa.hwCycle + gap;
                fa.runHardware(target);
                std::string late;
                uint8_t literalFrameStatus = 0;
                while (la.hwCycle < target + 1) {
                    if (la.hwCycle == target) literalFrameStatus = la.frameStatusBeforeCycle();
                    const bool irq = la.irqLine(), dma = la.dmcDmaWanted();
                    NES::reference::apuHardwareCycle(la);
                    // The line and the request as the cycle leaves them:
                    // seen by a CPU that runs the APU to la.hwCycle.
                    if (!irq && la.irqLine() && irqAt > la.hwCycle && late.empty())
                        late = "nextIrqCycle " + std::to_string(irqAt) + " after the IRQ seen at " +
                            std::to_string(la.hwCycle);
                    if (!dma && la.dmcDmaWanted() && dmaAt > la.hwCycle && late.empty())
                        late = "nextDmcDmaCycle " + std::to_string(dmaAt) + " after the DMA wanted at " +
                            std::to_string(la.hwCycle);
                }
                if (!late.empty()) return py::make_tuple(i, late);
                const auto a16 = static_cast<uint16_t>(address);
                const auto v8 = static_cast<uint8_t>(value);
                if (kind == 0) {
                    fa.hardwareWrite(a16, v8);
                    la.applyHardwareWrite(a16, v8);
                } else if (kind == 1) {
                    const int f = fa.hardwareReadStatus(), l = la.statusAfterCycle(literalFrameStatus);
                    if (f != l)
                        return py::make_tuple(
                            i, "$4015 read " + std::to_string(f) + " (fast) != " + std::to_string(l) + " (literal)");
                } else {
                    fa.runHardware(target + 1);
                    if (fa.dmcDmaWanted() != la.dmcDmaWanted())
                        return py::make_tuple(i, std::string("dmcDmaWanted differs"));
                    if (fa.dmcDmaWanted()) {
                        fa.dmcDmaDone(fast.cpu->busRead(fa.dmcDmaAddress(), false));
                        la.dmcDmaDone(literal.cpu->busRead(la.dmcDmaAddress(), false));
                    }
                }
                const std::string difference = NES::reference::firstDifference(fast, literal, true, true);
                if (!difference.empty()) return py::make_tuple(i, difference);
            }
            return py::make_tuple(ops.size(), std::string());
        },
        py::arg("fast"), py::arg("literal"), py::arg("ops"));
    // A native frame callback that notes whether the stepping thread held the
    // interpreter lock when the frame ended; lockAtFrames() hands the notes over.
    static std::mutex lockNotesMutex;
    static std::vector<bool> lockNotes;
    m.def("noteLockAtFrames", [](NESUnit& unit) {
        unit.setFrameCallback([] {
            const bool held = PyGILState_Check() != 0;
            std::lock_guard<std::mutex> lock(lockNotesMutex);
            lockNotes.push_back(held);
        });
    });
    m.def("lockAtFrames", [] {
        std::lock_guard<std::mutex> lock(lockNotesMutex);
        std::vector<bool> notes;
        notes.swap(lockNotes);
        return notes;
    });
    // Runs `count` APU cycles or PPU dots alone, for profiling.
    m.def(
        "runApuCycles",
        [](NESUnit& unit, int64_t count) {
            for (int64_t i = 0; i < count; ++i) unit.apu->stepApu();
        },
        py::call_guard<py::gil_scoped_release>());
    // Runs the hardware APU `count` CPU cycles on in runs of `step`, as a
    // CPU that brings it up every `step` cycles would, for profiling.
    m.def(
        "runHardwareApu",
        [](NESUnit& unit, int64_t count, int64_t step) {
            NES::APU& apu = *unit.apu;
            const int64_t end = apu.hwCycle + count;
            while (apu.hwCycle < end) apu.runHardware(std::min(apu.hwCycle + step, end));
        },
        py::call_guard<py::gil_scoped_release>());
    m.def(
        "runPpuDots",
        [](NESUnit& unit, int64_t count) {
            for (int64_t i = 0; i < count; ++i) unit.ppu->step();
        },
        py::call_guard<py::gil_scoped_release>());
    // The same dots in as few runs as the PPU takes them (one per frame).
    m.def("runPpuSpan", [](NESUnit& unit, uint64_t count) { unit.ppu->runTo(unit.ppu->totalCycles + count); });
    // Steps the CPU alone `count` times, for the benchmark.
    m.def(
        "runInstructions",
        [](NESUnit& unit, int64_t count) {
            NES::CPU& cpu = *unit.cpu;
            for (int64_t i = 0; i < count; ++i) cpu.step();
        },
        py::call_guard<py::gil_scoped_release>());
}
