// _quarnel_testing: white-box access to the records behind a quarnel.NES
// object, for the test suite only. It shares the NES type with quarnel
// through pybind11's common type registry.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <typeinfo>

#include "session/battery.h"
#include "cartridge/board_fields.h"
#include "cartridge/boards.h"
#include "cartridge/loading.h"
#include "session/nes_unit.h"
#include "reference/reference.h"

namespace py = pybind11;
using namespace NES;

namespace {

template <typename T, size_t N>
std::vector<int64_t> list(const T (&values)[N]) {
    return std::vector<int64_t>(values, values + N);
}

py::bytes bytesOf(const uint8_t* data, size_t size) {
    return py::bytes(reinterpret_cast<const char*>(data), size);
}

py::object text(const char* s) { return s ? py::object(py::str(s)) : py::object(py::none()); }

// Read-write property for a plain field, through a member pointer.
#define FIELD(Class, name) def_readwrite(#name, &Class::name)

}  // namespace

PYBIND11_MODULE(_quarnel_testing, m) {
    py::module_::import("quarnel");

    py::class_<CPU, std::unique_ptr<CPU, py::nodelete>>(m, "CPU")
        .FIELD(CPU, A).FIELD(CPU, X).FIELD(CPU, Y).FIELD(CPU, SP).FIELD(CPU, P).FIELD(CPU, PC)
        .FIELD(CPU, cycles).FIELD(CPU, instrLength).FIELD(CPU, nmiSample).FIELD(CPU, irqPending)
        .FIELD(CPU, nmiPrevious).FIELD(CPU, controllerStrobe).FIELD(CPU, traceEnabled).FIELD(CPU, uxromBank)
        .FIELD(CPU, clockSpeed).FIELD(CPU, nmiVectorAddr).FIELD(CPU, resetVectorAddr).FIELD(CPU, irqVectorAddr)
        .def_property_readonly("controllerShift", [](const CPU& c) { return list(c.controllerShift); })
        .def("getFlag", &CPU::getFlag)
        .def("setFlag", &CPU::setFlag)
        .def("step", &CPU::step)
        .def("busRead", [](CPU& c, uint16_t a, bool notify) { return c.busRead(a, notify); }, py::arg("address"),
             py::arg("notifyMapper") = true)
        .def("busWrite", &CPU::busWrite)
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

    py::class_<PPU, std::unique_ptr<PPU, py::nodelete>>(m, "PPU")
        .FIELD(PPU, totalCycles).FIELD(PPU, frameCount).FIELD(PPU, scanline).FIELD(PPU, cycle)
        .FIELD(PPU, mirroring).FIELD(PPU, debug).FIELD(PPU, vblank).FIELD(PPU, chrBank)
        .FIELD(PPU, suppressVblank).FIELD(PPU, nmiPending).FIELD(PPU, suppressNmi).FIELD(PPU, renderingEnabled)
        .FIELD(PPU, v).FIELD(PPU, t).FIELD(PPU, x).FIELD(PPU, w).FIELD(PPU, oamAddr).FIELD(PPU, readBuffer)
        .FIELD(PPU, renderDone).FIELD(PPU, fineXCounter).FIELD(PPU, spritesFound).FIELD(PPU, lineSpriteCount)
        .FIELD(PPU, sprite0Found).FIELD(PPU, sprite0OnLine)
        .def_property_readonly("colorCache", [](const PPU& p) { return bytesOf(p.colorCache, sizeof p.colorCache); })
        .def_property_readonly("mapperIsLinked", [](const PPU& p) {
            return p.mapper != nullptr && p.rom != nullptr && p.context.cpu == p.cpu && p.context.ppu == &p &&
                   p.context.apu == p.cpu->apu;
        })
        .def("mirrorVramAddress", &PPU::mirrorVramAddress)
        .def("step", &PPU::step);

    py::class_<APU, std::unique_ptr<APU, py::nodelete>>(m, "APU")
        .FIELD(APU, apuCycles).FIELD(APU, frameCounterBase).FIELD(APU, cyclesPerSecond).FIELD(APU, sampleRate)
        .FIELD(APU, samplesProduced).FIELD(APU, blockReady).FIELD(APU, noiseShift).FIELD(APU, dmcLevel)
        .FIELD(APU, dmcDirectLoad).FIELD(APU, dmcSilence).FIELD(APU, dmcBufferEmpty).FIELD(APU, dmcSampleAddress)
        .FIELD(APU, dmcSampleLength).FIELD(APU, dmcCurrentAddress).FIELD(APU, dmcBytesRemaining)
        .FIELD(APU, dmcControl).FIELD(APU, frameInterrupt).FIELD(APU, trianglePeriod).FIELD(APU, triangleOutput)
        .FIELD(APU, linearCounter).FIELD(APU, linearReload).FIELD(APU, noiseOutput).FIELD(APU, noiseTimer)
        .FIELD(APU, dmcTimer).FIELD(APU, dmcShift).FIELD(APU, dmcBitsRemaining).FIELD(APU, dmcSampleBuffer)
        .def_property_readonly("channelEnabled", [](const APU& a) { return std::vector<bool>(a.channelEnabled, a.channelEnabled + 5); })
        .def_property_readonly("lengthCounter", [](const APU& a) { return list(a.lengthCounter); })
        .def_property_readonly("pulseOutput", [](const APU& a) { return list(a.pulseOutput); })
        .def_property_readonly("pulsePeriod", [](const APU& a) { return list(a.pulsePeriod); })
        .def_property_readonly("envelopeDecay", [](const APU& a) { return list(a.envelopeDecay); })
        .def_property_readonly("sweepMute", [](const APU& a) { return std::vector<bool>(a.sweepMute, a.sweepMute + 2); })
        .def("setLengthCounter", [](APU& a, int i, uint8_t v) { a.lengthCounter[i] = v; });

    // A board's registers are attributes named as in its snapshot record
    // without the board's prefix ("irqCounter" for "mmc3.irqCounter"), read
    // and set through the board's own field list.
    py::class_<Mapper, std::unique_ptr<Mapper, py::nodelete>>(m, "Mapper")
        .def_readonly("mapperNumber", &Mapper::mapperNumber)
        .def_readonly("capabilities", &Mapper::capabilities)
        // The registry's name without its spaces ("NTDEC2722"); DEFAULT_MAPPER
        // for a board the registry lacks.
        .def_property_readonly("className", [](const Mapper& mp) -> std::string {
            const BoardRow* row = findBoard(mp.mapperNumber);
            if (!row) return "DEFAULT_MAPPER";
            std::string name = row->name;
            name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
            return name;
        })
        .def_property_readonly("fields", [](Mapper& mp) {
            BoardFields io;
            mp.fields(io);
            std::vector<std::string> names;
            for (const BoardFields::Field& f : io.list()) names.push_back(f.name);
            return names;
        })
        .def("__getattr__", [](Mapper& mp, const std::string& name) -> py::object {
            BoardFields io;
            mp.fields(io);
            for (const BoardFields::Field& f : io.list()) {
                const size_t dot = f.name.find('.');
                if (f.name.compare(dot + 1, std::string::npos, name) != 0) continue;
                if (f.isFlag) return py::bool_(f.value != 0);
                return py::int_(f.value);
            }
            throw py::attribute_error("board " + std::to_string(mp.mapperNumber) + " has no register '" + name + "'");
        })
        .def("__setattr__", [](Mapper& mp, const std::string& name, int64_t value) {
            BoardFields io(name, value);
            mp.fields(io);
            if (!io.found())
                throw py::attribute_error("board " + std::to_string(mp.mapperNumber) + " has no register '" + name +
                                          "'");
        });

    py::class_<ROM, std::unique_ptr<ROM, py::nodelete>>(m, "ROM")
        .def_readonly("hasBattery", &ROM::hasBattery).def_readonly("mirroring", &ROM::mirroring)
        .def_readonly("isINES", &ROM::isINES).def_readonly("isNES20", &ROM::isNES20)
        .def_readonly("prgSize", &ROM::prgSize).def_readonly("chrSize", &ROM::chrSize)
        .def_property_readonly("header", [](const ROM& r) { return bytesOf(r.header, 16); })
        .def_property_readonly("trainer", [](const ROM& r) { return bytesOf(r.trainer, 512); })
        .def_property_readonly("prgData", [](const ROM& r) { return bytesOf(r.prgData.get(), static_cast<size_t>(r.prgSize)); })
        .def_property_readonly("chrData", [](const ROM& r) { return bytesOf(r.chrData.get(), static_cast<size_t>(r.chrSize)); })
        .def_property_readonly("chrRamIsPatternMemory", [](const ROM& r) { return r.chrRam != nullptr; })
        .def_property_readonly("mapper", [](const ROM& r) { return r.mapper.get(); }, py::return_value_policy::reference_internal)
        // Offset of chrBankPointer(n) from the start of its source.
        .def("chrBankOffset", [](ROM& r, int32_t n) { return r.chrBankPointer(n) - r.chrSource(); });

    auto part = [](auto member) {
        return [member](NESUnit& unit) { return (unit.*member).get(); };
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
    m.def("writeStateBlock", [](NESUnit& unit) {
        uint8_t block[kStateBlockSize] = {};
        unit.rom->mapper->writeStateBlock(MapperContext{unit.cpu.get(), unit.ppu.get(), unit.apu.get()}, block);
        return bytesOf(block, sizeof block);
    });
    m.def("readStateBlock", [](NESUnit& unit, const std::string& block) {
        uint8_t bytes[kStateBlockSize] = {};
        std::memcpy(bytes, block.data(), std::min<size_t>(block.size(), sizeof bytes));
        unit.rom->mapper->readStateBlock(MapperContext{unit.cpu.get(), unit.ppu.get(), unit.apu.get()}, bytes);
    });
    m.def("storeBatteryRam", [](NESUnit& unit) { return storeBatteryRam(unit.cpu->memory + kBatteryStart, kBatterySize); });
    m.def("batteryFilePath", &batteryFilePath);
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
    m.def("differential", [](NESUnit& fast, NESUnit& literal, int64_t steps, int64_t syncEvery) -> py::tuple {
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
    }, py::arg("fast"), py::arg("literal"), py::arg("steps"), py::arg("syncEvery") = 1);
    // Runs `fast` a frame at a time with runFrame and steps `literal` with
    // the literal models up to the same CPU cycle, comparing everything,
    // picture and samples too, after every frame. Returns (frames done,
    // first difference or "").
    m.def("differentialFrames", [](NESUnit& fast, NESUnit& literal, int64_t frames) -> py::tuple {
        for (int64_t i = 1; i <= frames; ++i) {
            fast.runFrame();
            while (literal.cpu->cycles < fast.cpu->cycles) NES::reference::unitStep(literal);
            std::string difference = NES::reference::firstDifference(fast, literal, true, true);
            if (difference.empty() && fast.ppu->frameCount != literal.ppu->frameCount)
                difference = "frameCount: the literal unit ended its frame elsewhere";
            if (!difference.empty()) return py::make_tuple(i, difference);
        }
        return py::make_tuple(frames, std::string());
    }, py::arg("fast"), py::arg("literal"), py::arg("frames"));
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
    m.def("runApuCycles", [](NESUnit& unit, int64_t count) {
        for (int64_t i = 0; i < count; ++i) unit.apu->stepApu();
    }, py::call_guard<py::gil_scoped_release>());
    m.def("runPpuDots", [](NESUnit& unit, int64_t count) {
        for (int64_t i = 0; i < count; ++i) unit.ppu->step();
    }, py::call_guard<py::gil_scoped_release>());
    // The same dots in as few runs as the PPU takes them (one per frame).
    m.def("runPpuSpan", [](NESUnit& unit, uint64_t count) { unit.ppu->runTo(unit.ppu->totalCycles + count); });
    // Steps the CPU alone `count` times, for the benchmark.
    m.def("runInstructions", [](NESUnit& unit, int64_t count) {
        NES::CPU& cpu = *unit.cpu;
        for (int64_t i = 0; i < count; ++i) cpu.step();
    }, py::call_guard<py::gil_scoped_release>());
}
