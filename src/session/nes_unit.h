// The session: a console and everything a host keeps around it: the run
// thread and its pacing, the battery and slot files, the save folder, the
// joypads attached, the frame callback's owner, and the one discipline for
// who may touch the machine now.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "session/replace_file.h"

// A joypad: eight button states, A, B, Select, Start, Up, Down, Left, Right.
struct ControllerWrapper {
    NES::ButtonWord buttons{0};

    // Stores all eight states at once (each 0 or 1).
    void set(const bool (&pressed)[8]) {
        uint64_t word = 0;
        for (int i = 0; i < 8; ++i) word |= uint64_t{pressed[i]} << (8 * i);
        buttons.store(word, std::memory_order_relaxed);
    }
    void clear() { buttons.store(0, std::memory_order_relaxed); }
};

// A file the unit could not read or write: errorNumber is the errno, and
// reason what Python shows for it (the errno's own text, or why a file that
// is no regular file was refused).
class FileError : public std::runtime_error {
public:
    FileError(int error, std::string filePath, const std::string& what)
        : std::runtime_error(what),
          errorNumber(NES::fileErrno(error)),
          reason(NES::describeFileError(error)),
          path(std::move(filePath)) {}
    int errorNumber;
    std::string reason;
    std::string path;
};

// Where the constructor from a file object gets the name and the image.
class ImageSource {
public:
    virtual ~ImageSource() = default;
    virtual std::string name() = 0;
    virtual std::vector<uint8_t> read() = 0;
};

using NES::FrameCallback;
using NES::kDefaultClockSpeed;

// What a host chooses at construction besides the cartridge.
struct SessionOptions {
    int32_t clockSpeed = kDefaultClockSpeed;
    // Nothing printed on standard output: neither the construction lines nor
    // those of a later reset.
    bool quiet = false;
    // An existing folder for the slots and the battery file, in place of the
    // cartridge's own folder (save_dir.h).
    bool hasSaveDir = false;
    std::string saveDir;
    // The model, region and power-on RAM (console/machine_options.h).
    NES::MachineOptions machine;
};

// A cartridge parsed and its folder chosen, before the console is built.
struct PreparedCartridge {
    std::unique_ptr<NES::ROM> rom;
    std::string folder;      // for the slots and the battery file; empty: the working folder
    bool ownFolder = false;  // the cartridge's own folder, made when first written to
    std::string name;        // the path or file name the image came with; empty for none
};

class NESUnit : public NES::Console {
public:
    int64_t startTime = 0;
    std::atomic<int64_t> pauseStart{0};
    std::string saveDir;
    // Where the battery file lives: the cartridge's save folder, or the one
    // the host chose at construction. Fixed for the unit's life.
    std::string batteryFolder;
    // The cartridge's own save folder when neither the host chose one nor
    // the console has no cartridge of its own; empty otherwise.
    std::string cartridgeFolder;
    // The name the cartridge came with (its path, or the file object's
    // name), which names its own folder; empty for the blank cartridge or
    // bytes.
    std::string romName;
    ControllerWrapper builtinControllers[2];
    std::atomic<bool> running{false};
    std::atomic<bool> paused{false};
    std::atomic<int64_t> pausedTime{0};
    std::thread runThread;
    // Joypads attached with setController, kept alive while attached.
    std::shared_ptr<ControllerWrapper> attachedControllers[2];

    NESUnit(const std::string& path, const SessionOptions& options);
    NESUnit(ImageSource& romFile, const SessionOptions& options);
    explicit NESUnit(const SessionOptions& options);
    ~NESUnit();
    NESUnit(const NESUnit&) = delete;
    NESUnit& operator=(const NESUnit&) = delete;

    // Steps until the PPU has begun a new frame (run_frame.cpp), while this
    // thread holds the machine.
    void runFrame();

    // The run thread (run_thread.cpp).
    // Launches the run thread; refused while a run thread exists (also one
    // that ended on an error and was not yet stopped) or while runFrame is
    // stepping the unit.
    void start();
    // What stop() could not do; it never throws.
    struct StopResult {
        std::exception_ptr threadError;   // the thread error, or null when stop() ended the thread
        int batteryError = 0;             // errno of a battery file that could not be written
        const char* batteryFile = "ram";  // ... and that file's name in the save folder
    };
    // Ends the run thread, then writes the battery file. A second stop()
    // while one is waiting for the thread waits for it and reports that the
    // unit is not running.
    StopResult stop();
    void setPaused(bool pause);
    bool onRunThread() const { return runThreadId.load() == std::this_thread::get_id(); }
    // A run thread exists (started and not yet ended by stop()).
    bool hasRunThread();
    // Called when the last reference is dropped on the run thread itself (in
    // a frame callback): the run thread deletes the unit once its current
    // step is done, writing the battery file as stop() does.
    void deleteWhenRunThreadEnds();
    // Called on the run thread once it has deleted the unit as above (the
    // unit is gone by then). Set by the bindings, which wait for it at
    // interpreter exit.
    std::function<void()> deletedOnRunThread;
    // Reports an error nobody can catch: an exception that escaped a step on
    // the run thread (which then ends), or a battery file that a unit being
    // destroyed could not write. Set by the bindings.
    std::function<void(std::exception_ptr)> reportError;
    // Set when the unit's owner lets go of it (destruction, or the collector
    // breaking a cycle through its frame callback): the callback, whose
    // objects may be torn down already, is not called any more. Set and read
    // by the bindings with the interpreter lock held.
    std::atomic<bool> released{false};
    // The FileError of a failed battery write.
    FileError batteryWriteError(int error, const char* file = "ram") const;

    // Save states (save_state.cpp). `slot` names the file in saveDir.
    std::string stateFilePath(int32_t slot) const;
    void saveState(int32_t slot);
    bool loadState(int32_t slot);

    // The console's snapshots, and its reset button, while holding the
    // machine (machine_calls.cpp). restore checks the data whole, throwing
    // std::invalid_argument naming what is wrong, before it changes anything.
    // snapshot writes at most snapshotCapacity() bytes and returns how many.
    size_t snapshot(uint8_t* out);
    void restore(const uint8_t* data, size_t size);
    void reset();
    // Every sample made since the last drain into `out`; returns how many
    // older ones were lost because the ring overflowed meanwhile.
    int64_t drainAudio(std::vector<int16_t>& out);

    bool setSaveDir(const std::string& path);
    const std::string& getSaveDir() const { return saveDir; }
    // Points joypad port 0 ($4016) or 1 ($4017) at `pad`.
    void setController(std::shared_ptr<ControllerWrapper> pad, int port);

    // Who may touch the machine now (access.cpp). One thread at a time
    // holds it: the one stepping it (runFrame; the run thread during a
    // slice) or acting on it (snapshot, restore, reset, slot files, joypad
    // swaps). The holder may take it again: its frame callback calling back
    // into the console. A wait that could never end (two threads each
    // holding a console the other waits for, say from their frame
    // callbacks) is refused at once with std::runtime_error naming `what`.
    void takeMachine(const char* what);
    void giveMachine();
    // Runs `action` while holding the machine.
    template <class Action>
    auto withMachine(const char* what, Action action) -> decltype(action()) {
        takeMachine(what);
        struct Give {
            NESUnit& unit;
            ~Give() { unit.giveMachine(); }
        } give{*this};
        return action();
    }

private:
    void runLoop();
    // With runMutex held: waits until no thread holds the machine, after
    // making sure that the wait can end.
    void waitForMachine(std::unique_lock<std::mutex>& lock, const char* what);
    // The run thread takes the machine only when nobody waits for it; false
    // when it is told to stop meanwhile.
    bool takeMachineOnRunThread();

    // Who steps the unit. runFrame and the run thread exclude each other;
    // the refusals look at this, not at `running`, so a run thread that was
    // told to stop but has not ended still counts.
    enum class Stepper { None, RunFrame, RunThread };

    int64_t cyclesAtStart = 0;
    std::atomic<std::thread::id> runThreadId{};
    // One mutex and one condition variable for the run state and the
    // machine's holder; every waiter re-checks its own predicate.
    std::mutex runMutex;
    std::condition_variable runSignal;
    // All guarded by runMutex.
    Stepper stepper = Stepper::None;
    std::thread::id runFrameThread;  // the thread in runFrame
    int runFrameDepth = 0;           // runFrame called again from its own frame callback
    bool threadAlive = false;        // the run thread has not left its loop
    bool threadFailed = false;       // it left because a step threw
    bool joining = false;            // a stop() waits for the run thread
    bool deleteWhenDone = false;     // the run thread deletes the unit when it ends
    // The thread holding the machine (none: free), how often it took it,
    // and how many threads wait for it (the run thread lets them go first).
    // Changed under runMutex; the holder is also read by other consoles'
    // waits, to tell a wait that could never end.
    std::atomic<std::thread::id> holder{};
    int holdDepth = 0;
    int machineWaiters = 0;

    NESUnit(PreparedCartridge prepared, const SessionOptions& options);
    void wireControllers();
};
