// quarnel.VectorNES: many consoles stepped natively by a pool of threads
// (src/batch), with the observation, the episode rules and the actions
// taken from Python's arguments, and the batch's arrays viewed read-only.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "python/bindings.h"
#include "python/host.h"
#include "python/text.h"
#include "session/rom_file.h"

namespace py = pybind11;

namespace quarnel {
namespace {

// Gives the Python repr of a bad argument for error messages, so a string shows with its quotes
// and None shows as None.
std::string reprText(py::handle value) { return py::repr(value).cast<std::string>(); }

// Accepts an int or anything with __index__, such as a NumPy integer. Bool is excluded because it
// subclasses int, so True cannot pass as 1, and float is excluded in case a float type defines
// __index__. So 3 passes, while True, 3.0 and "3" fail.
bool isWhole(py::handle value) {
    return (py::isinstance<py::int_>(value) || py::hasattr(value, "__index__")) && !py::isinstance<py::bool_>(value) &&
        !PyFloat_Check(value.ptr());
}

// Converts through int() after the isWhole check, so a NumPy integer becomes a plain int64_t. A
// value too large for int64_t fails in the cast. `what` names the argument in the TypeError.
int64_t wholeNumber(py::handle value, const std::string& what) {
    if (!isWhole(value)) throw py::type_error(what + " must be an int, not " + reprText(value));
    return py::int_(py::reinterpret_borrow<py::object>(value)).cast<int64_t>();
}

// One ROM argument: image bytes, or a path to an iNES file.
std::vector<uint8_t> romImage(py::handle rom, const std::string& what) {
    // imageBytes is tried first, so an argument it accepts is never read as a path. Only when it
    // refuses is pathBytes tried.
    std::vector<uint8_t> image;
    if (imageBytes(rom, image)) return image;
    std::string path;
    // Neither reading fits, so the message gives the argument's type name rather than its repr,
    // which could be a whole ROM image.
    if (!pathBytes(rom, path))
        throw py::type_error(what + " must be a path or an iNES image's bytes, not " +
                             py::str(py::type::handle_of(rom).attr("__name__")).cast<std::string>());
    // The path is vetted here, with `what` for the message, before readRomFile opens it.
    refuseEmbeddedNul(path, what.c_str());
    return readRomFile(path);
}

// The batch and what the binding adds: the variables' names, and whether
// an async step is pending or the batch was closed.
struct VectorNES {
    // Owns the native batch. close() stops its threads but does not free it, so __len__ and the
    // read-only properties, which skip open(), still work after closing.
    std::unique_ptr<NES::Batch> batch;
    // Copied from the episode rules' variables in their order, so names[k] labels column k of the
    // batch's values array in info().
    std::vector<std::string> names;
    // Set by step_async only after its step has begun. Cleared by step_wait and by close.
    bool pending = false;
    // Set by close or __exit__ and never cleared, so a closed VectorNES stays closed.
    bool closed = false;

    // The gate for every call that may only touch the batch while it is open; step_wait uses it
    // directly because a pending step is what it expects.
    NES::Batch& open(const char* call) {
        if (closed) throw py::value_error(std::string(call) + ": the VectorNES is closed");
        return *batch;
    }
    // The gate for calls that start work or read console state. The checks run in order: closed,
    // then this object's own pending step_async, then busy(). busy() catches a step that another
    // Python thread began and is finishing with the interpreter lock released.
    NES::Batch& idle(const char* call) {
        NES::Batch& b = open(call);
        if (pending) throw py::value_error(std::string(call) + ": a step_async is pending; call step_wait() first");
        if (b.busy())
            throw py::value_error(std::string(call) + ": another thread's step is under way on this VectorNES");
        return b;
    }
    // Accepts Python-style negative indices. With n = 4, index -1 gives 3 and -4 gives 0. Index 4
    // or -5 raises IndexError saying it is outside 0-3.
    size_t index(py::handle i, const char* call) {
        const int64_t value = wholeNumber(i, std::string(call) + ": the console index");
        const int64_t n = static_cast<int64_t>(batch->size());
        if (value < -n || value >= n)
            throw py::index_error(std::string(call) + ": console " + std::to_string(value) + " is outside 0-" +
                                  std::to_string(n - 1));
        return static_cast<size_t>(value < 0 ? value + n : value);
    }
};

// A read-only array over the batch's memory, owned by the VectorNES object.
template <class T>
py::array readOnlyView(py::handle owner, const T* data, std::vector<py::ssize_t> shape) {
    // Empty strides mean C-contiguous strides from the shape. `owner` becomes the array's base, so
    // the VectorNES object lives as long as any view of its memory. The arrays alias the batch's
    // buffers rather than copying them.
    py::array result(py::dtype::of<T>(), std::move(shape), {}, data, owner);
    // The flag is cleared on the array object itself, so NumPy refuses writes through this view
    // and through slices taken from it.
    py::detail::array_proxy(result.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return result;
}

// "ram" maps to PictureKind::None: no picture is made, and the observation becomes the work RAM.
NES::PictureKind pictureKind(const std::string& name) {
    if (name == "rgb") return NES::PictureKind::Rgb;
    if (name == "index") return NES::PictureKind::Index;
    if (name == "grayscale") return NES::PictureKind::Grayscale;
    if (name == "ram") return NES::PictureKind::None;
    throw py::value_error("observation must be \"rgb\", \"index\", \"grayscale\" or \"ram\", not " +
                          reprText(py::str(name)));
}

// Validates in a fixed order: the observation string, then stack, then max_pool, then size. A
// non-str observation raises ValueError, like an unknown name. When size is None, height and width
// keep ObservationOptions' own values.
NES::ObservationOptions observationOptions(const py::object& observation, const py::object& size, bool maxPool,
                                           const py::object& stack) {
    if (!py::isinstance<py::str>(observation))
        throw py::value_error("observation must be \"rgb\", \"index\", \"grayscale\" or \"ram\", not " +
                              reprText(observation));
    NES::ObservationOptions o;
    const std::string name = observation.cast<std::string>();
    o.kind = pictureKind(name);
    o.maxPool = maxPool;
    // A non-integer stack raises TypeError from wholeNumber before the range check. For example,
    // stack=4 passes and stack=0 raises ValueError.
    o.stack = static_cast<int>(wholeNumber(stack, "stack"));
    if (o.stack < 1 || o.stack > 64) throw py::value_error("stack must be 1-64 pictures, not " + reprText(stack));
    // With RAM as the observation there are no pictures to stack, so only the default 1 is
    // accepted.
    if (o.kind == NES::PictureKind::None && o.stack != 1)
        throw py::value_error(
            "stack keeps pictures: it does not apply to observation=\"ram\" (stack=" + reprText(stack) + ")");
    if (maxPool && (o.kind == NES::PictureKind::None || o.kind == NES::PictureKind::Index))
        throw py::value_error("max_pool takes the max of RGB or grayscale pictures, not of observation=" +
                              reprText(observation));
    // Size only scales RGB or grayscale pictures. For example, size=(84, 84) with "grayscale"
    // gives 84 by 84 pictures, while the same size with "index" is refused.
    if (!size.is_none()) {
        if (o.kind == NES::PictureKind::None || o.kind == NES::PictureKind::Index)
            throw py::value_error("size area-averages RGB or grayscale pictures: it does not apply to observation=" +
                                  reprText(observation) + " (size=" + reprText(size) + ")");
        const std::string bad = "size must be (height, width) in whole pixels, 1-240 by 1-256, not " + reprText(size);
        // A str is a sequence too, so it is ruled out explicitly. A list or tuple of two passes
        // this check.
        if (!py::isinstance<py::sequence>(size) || py::isinstance<py::str>(size) || py::len(size) != 2)
            throw py::value_error(bad);
        const py::sequence pair = size;
        // Each item is checked here so that (84, 84.0) raises the ValueError with the full size
        // message rather than wholeNumber's TypeError.
        if (!isWhole(pair[0]) || !isWhole(pair[1])) throw py::value_error(bad);
        const int64_t h = wholeNumber(pair[0], "size"), w = wholeNumber(pair[1], "size");
        if (h < 1 || h > NES::kPictureHeight || w < 1 || w > NES::kPictureWidth) throw py::value_error(bad);
        o.height = static_cast<int>(h);
        o.width = static_cast<int>(w);
    }
    return o;
}

// A variable's type as stable-retro's data files write it: the byte order
// ("|" one byte, "<" little-endian, ">" big-endian), the kind ("u"
// unsigned, "i" signed, "d" binary-coded decimal) and the bytes (1-4).
void parseType(const std::string& type, NES::RamVariable& v) {
    // Builds one message for every malformed type string. It quotes the variable's name and the
    // bad string as Python reprs.
    const std::string bad = "variables[" + reprText(py::str(v.name)) +
        "][\"type\"] must be like \"|u1\", \"<u2\", \">d4\" or \"<i2\" "
        "(order |, < or >; kind u, i or d; 1-4 bytes), not " +
        reprText(py::str(type));
    // Needs exactly three characters. "<u2" gives two little-endian unsigned bytes, ">d4" gives
    // four big-endian BCD bytes, and "|i1" gives one signed byte. "u2" and "<u5" are refused.
    if (type.size() != 3 || (type[0] != '|' && type[0] != '<' && type[0] != '>') ||
        (type[1] != 'u' && type[1] != 'i' && type[1] != 'd') || type[2] < '1' || type[2] > '4')
        throw py::value_error(bad);
    v.bytes = static_cast<uint8_t>(type[2] - '0');
    // "|" is only for one byte. "<u1" and ">u1" are still accepted, because byte order does not
    // matter for a single byte.
    if (type[0] == '|' && v.bytes != 1) throw py::value_error(bad + ": '|' (no byte order) is for one byte");
    // "|" and "<" both leave bigEndian false. A "d" type sets bcd and leaves isSigned false.
    v.bigEndian = type[0] == '>';
    v.isSigned = type[1] == 'i';
    v.bcd = type[1] == 'd';
}

// Requires a real dict, not any mapping. The borrowed handle becomes an owned reference, so the
// dict stays alive while it is iterated.
py::dict mapping(const py::handle value, const std::string& what) {
    if (!py::isinstance<py::dict>(value)) throw py::value_error(what + " must be a dict, not " + reprText(value));
    return py::reinterpret_borrow<py::dict>(value);
}

// Returns the variable's position in the rules' variables, which reward terms and done tests store
// instead of the name. A non-str name never matches, even a variable named "". Names come from
// dict keys, so at most one variable can match.
int variableIndex(const std::vector<NES::RamVariable>& variables, const py::handle name, const std::string& what) {
    const std::string text = py::isinstance<py::str>(name) ? name.cast<std::string>() : std::string();
    for (size_t v = 0; v < variables.size(); ++v)
        if (py::isinstance<py::str>(name) && variables[v].name == text) return static_cast<int>(v);
    throw py::value_error(what + " names the variable " + reprText(name) + ", which `variables` does not define");
}

// Six ops compare with a reference that the caller must supply, and needsReference stays true for
// them. Four ops compare with zero: needsReference becomes false and reference is set to 0. So
// "negative" yields Less against 0, and "positive" yields Greater against 0.
NES::Comparison comparison(const py::handle op, int64_t& reference, bool& needsReference, const std::string& what) {
    const std::string name = py::isinstance<py::str>(op) ? op.cast<std::string>() : std::string();
    needsReference = true;
    if (name == "equal") return NES::Comparison::Equal;
    if (name == "not-equal") return NES::Comparison::NotEqual;
    if (name == "less-than") return NES::Comparison::Less;
    if (name == "greater-than") return NES::Comparison::Greater;
    if (name == "less-or-equal") return NES::Comparison::LessOrEqual;
    if (name == "greater-or-equal") return NES::Comparison::GreaterOrEqual;
    needsReference = false;
    reference = 0;
    if (name == "zero") return NES::Comparison::Equal;
    if (name == "nonzero") return NES::Comparison::NotEqual;
    if (name == "negative") return NES::Comparison::Less;
    if (name == "positive") return NES::Comparison::Greater;
    // A non-str op has been turned into an empty name, so it reaches this error too.
    throw py::value_error(what +
                          "[\"op\"] must be one of \"equal\", \"not-equal\", \"less-than\", \"greater-than\", "
                          "\"less-or-equal\", \"greater-or-equal\", \"zero\", \"nonzero\", \"negative\", \"positive\", "
                          "not " +
                          reprText(op));
}

// Variables must be parsed first, because reward and done refer to them by name through
// variableIndex. Each dict is read in its iteration order, which in Python is insertion order.
// Keys other than the ones looked up here are ignored.
NES::EpisodeRules episodeRules(const py::object& variables, const py::object& reward, const py::object& done,
                               const py::object& maxSteps) {
    NES::EpisodeRules rules;
    if (!variables.is_none()) {
        for (auto item : mapping(variables, "variables")) {
            NES::RamVariable v;
            if (!py::isinstance<py::str>(item.first))
                throw py::value_error("variables: names must be str, not " + reprText(item.first));
            v.name = item.first.cast<std::string>();
            const std::string what = "variables[" + reprText(item.first) + "]";
            const py::dict spec = mapping(item.second, what);
            if (!spec.contains("address")) throw py::value_error(what + " has no \"address\"");
            const int64_t address = wholeNumber(spec["address"], what + "[\"address\"]");
            if (address < 0 || address > 0xFFFF)
                throw py::value_error(what + "[\"address\"] must be $0000-$FFFF, not " + std::to_string(address));
            v.address = static_cast<uint16_t>(address);
            // A variable without "type" is one unsigned byte, "|u1".
            const py::object type = spec.contains("type") ? py::object(spec["type"]) : py::object(py::str("|u1"));
            if (!py::isinstance<py::str>(type))
                throw py::value_error(what + "[\"type\"] must be a str, not " + reprText(type));
            parseType(type.cast<std::string>(), v);
            rules.variables.push_back(v);
        }
    }
    // A reward dict without "variables" adds no terms. Each term's weight is the "reward" entry of
    // its variable's dict.
    if (!reward.is_none()) {
        const py::dict spec = mapping(reward, "reward");
        if (spec.contains("variables")) {
            for (auto item : mapping(spec["variables"], "reward[\"variables\"]")) {
                const std::string what = "reward[\"variables\"][" + reprText(item.first) + "]";
                NES::RewardTerm term;
                term.variable = variableIndex(rules.variables, item.first, "reward");
                const py::dict weight = mapping(item.second, what);
                if (!weight.contains("reward")) throw py::value_error(what + " has no \"reward\" (its weight)");
                const py::handle w = weight["reward"];
                // Bool is refused even though it is an int. Ints and floats, including their
                // subclasses, become a double weight. For example, {"score": {"reward": 0.01}}
                // weights the score variable by 0.01.
                if (py::isinstance<py::bool_>(w) || !(py::isinstance<py::int_>(w) || py::isinstance<py::float_>(w)))
                    throw py::value_error(what + "[\"reward\"] must be a number, not " + reprText(w));
                term.weight = w.cast<double>();
                rules.reward.push_back(term);
            }
        }
    }
    // Each done test names a variable and an op, with a reference only for the comparing ops. For
    // example, {"lives": {"op": "zero"}} becomes lives Equal 0.
    if (!done.is_none()) {
        const py::dict spec = mapping(done, "done");
        if (spec.contains("variables")) {
            for (auto item : mapping(spec["variables"], "done[\"variables\"]")) {
                const std::string what = "done[\"variables\"][" + reprText(item.first) + "]";
                NES::DoneTest test;
                test.variable = variableIndex(rules.variables, item.first, "done");
                const py::dict cond = mapping(item.second, what);
                if (!cond.contains("op")) throw py::value_error(what + " has no \"op\"");
                bool needsReference = true;
                test.op = comparison(cond["op"], test.reference, needsReference, what);
                if (needsReference) {
                    if (!cond.contains("reference"))
                        throw py::value_error(what + " has no \"reference\" to compare with");
                    test.reference = wholeNumber(cond["reference"], what + "[\"reference\"]");
                }
                rules.done.push_back(test);
            }
        }
        // "all" ends an episode only when every test holds, and "any" when one does. Without this
        // key, doneWhenAll keeps EpisodeRules' own value.
        if (spec.contains("condition")) {
            const py::handle condition = spec["condition"];
            const std::string name = py::isinstance<py::str>(condition) ? condition.cast<std::string>() : "";
            if (name != "any" && name != "all")
                throw py::value_error("done[\"condition\"] must be \"any\" or \"all\", not " + reprText(condition));
            rules.doneWhenAll = name == "all";
        }
    }
    // None is stored as 0. Negative values are refused on the next line.
    rules.maxSteps = maxSteps.is_none() ? 0 : wholeNumber(maxSteps, "max_steps");
    if (rules.maxSteps < 0) throw py::value_error("max_steps must be None or at least 1, not " + reprText(maxSteps));
    return rules;
}

// Returns the number of worker threads for `consoles` consoles, at least 1.
int threadCount(const py::object& threads, size_t consoles) {
    int64_t count;
    // sched_getaffinity(0) counts the CPUs this process may run on, which can be fewer than
    // cpu_count(). Platforms without it fall back to cpu_count().
    if (threads.is_none()) {
        const py::module_ os = py::module_::import("os");
        count = py::hasattr(os, "sched_getaffinity") ? py::len(os.attr("sched_getaffinity")(0))
                                                     : os.attr("cpu_count")().cast<int64_t>();
    } else {
        count = wholeNumber(threads, "threads");
        // An explicit count is range-checked before clamping. So threads=8 with 100 consoles gives
        // 8, and threads=8 with 3 consoles gives 3.
        if (count < 1 || count > 1024) throw py::value_error("threads must be 1-1024, not " + reprText(threads));
    }
    // More threads than consoles would only wait.
    return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(count, static_cast<int64_t>(consoles))));
}

// Copies the actions into the batch's action bytes: shape (N,) for the
// first joypad (the second released) or (N, 2), integers 0-255.
void takeActions(NES::Batch& batch, const py::handle actions) {
    // ensure turns lists and other array-likes into an array, and gives a null array instead of
    // raising when it cannot.
    const py::array array = py::array::ensure(actions);
    const size_t n = batch.size();
    if (!array) throw py::type_error("actions must be an array of button bytes, not " + reprText(actions));
    // Kind 'i' or 'u' admits only signed and unsigned integer dtypes, so bool and float arrays are
    // refused.
    const char kind = array.dtype().kind();
    if (kind != 'i' && kind != 'u')
        throw py::type_error("actions must be integers (button bytes 0-255), not an array of dtype " +
                             py::str(array.dtype()).cast<std::string>());
    // Only a second axis of exactly 2 means pairs. An (n, 1) or (n, 3) array fails the shape check
    // below.
    const bool pairs = array.ndim() == 2 && array.shape(1) == 2;
    if (!((array.ndim() == 1 || pairs) && static_cast<size_t>(array.shape(0)) == n)) {
        std::string shape = "(";
        // Rebuilds the shape in Python's spelling for the message, for example "(5,)" or "(4, 3)".
        for (py::ssize_t d = 0; d < array.ndim(); ++d) shape += (d ? ", " : "") + std::to_string(array.shape(d));
        shape += array.ndim() == 1 ? ",)" : ")";
        throw py::value_error("actions must have shape (" + std::to_string(n) + ",) or (" + std::to_string(n) +
                              ", 2) for " + std::to_string(n) + " consoles, not " + shape);
    }
    // Forces a C-contiguous int64 copy, so values can be read by flat index whatever the input
    // dtype or strides. In pairs, console i's two bytes sit at 2i and 2i + 1.
    const auto values = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(array);
    const int64_t* data = values.data();
    const size_t count = pairs ? 2 * n : n;
    // Every value is checked before any is written, so a bad value leaves the batch's action bytes
    // as they were. For pairs, k / 2 gives the console's number.
    for (size_t k = 0; k < count; ++k)
        if (data[k] < 0 || data[k] > 255)
            throw py::value_error("actions hold button bytes 0-255; console " + std::to_string(pairs ? k / 2 : k) +
                                  " has " + std::to_string(data[k]));
    // Each console has two action bytes. [1, 3] writes 1, 0, 3, 0, and [[1, 2], [3, 4]] writes 1,
    // 2, 3, 4.
    for (size_t i = 0; i < n; ++i) {
        batch.actions[2 * i] = static_cast<uint8_t>(data[pairs ? 2 * i : i]);
        batch.actions[2 * i + 1] = pairs ? static_cast<uint8_t>(data[2 * i + 1]) : 0;
    }
}

// `buffer` chooses between the live observations and the final ones kept for consoles that ended.
py::array observationView(py::handle self, const NES::Batch& batch, const std::vector<uint8_t>& buffer) {
    const NES::ObservationOptions& o = batch.options().observation;
    const py::ssize_t n = static_cast<py::ssize_t>(batch.size());
    // Without a picture the observation is the RAM (the final one kept apart).
    if (o.kind == NES::PictureKind::None)
        return readOnlyView(self, &buffer == &batch.finalObservations ? buffer.data() : batch.ram.data(), {n, 0x800});
    // The shape is (n, [stack], height, width, [channels]). For example, rgb with stack 4 and size
    // (84, 84) gives (n, 4, 84, 84, channels), and index with stack 1 gives (n, height, width).
    std::vector<py::ssize_t> shape{n};
    if (o.stack > 1) shape.push_back(o.stack);
    shape.push_back(o.height);
    shape.push_back(o.width);
    // Index pictures have one value per pixel, so they get no channel axis.
    if (o.kind != NES::PictureKind::Index) shape.push_back(o.channels());
    return readOnlyView(self, buffer.data(), shape);
}

// Builds the info dict from views into the batch. `stepped` is false for reset, so only step
// results can carry final observations.
py::dict info(py::handle self, const VectorNES& v, bool stepped) {
    const NES::Batch& b = *v.batch;
    const py::ssize_t n = static_cast<py::ssize_t>(b.size());
    py::dict out;
    // One (n, variables) view of all the values. Each variable gets column k, so with names
    // ["lives", "score"], info["score"] is values[:, 1] and stays read-only.
    const py::array values = readOnlyView(self, b.values.data(), {n, static_cast<py::ssize_t>(v.names.size())});
    for (size_t k = 0; k < v.names.size(); ++k)
        out[py::str(v.names[k])] = values[py::make_tuple(py::slice(0, n, 1), k)];
    // Added only when a picture is the observation. With observation "ram" the RAM already is the
    // observation.
    if (b.options().ram && b.options().observation.kind != NES::PictureKind::None)
        out["ram"] = readOnlyView(self, b.ram.data(), {n, 0x800});
    if (b.options().audio) {
        // One row per console of audioCapacity() samples, with audio_count viewing the batch's
        // per-console counts.
        out["audio"] = readOnlyView(self, b.audio.data(), {n, static_cast<py::ssize_t>(b.audioCapacity())});
        out["audio_count"] = readOnlyView(self, b.audioCounts.data(), {n});
    }
    // final_obs appears only when some console ended this step. _final_obs is a fresh, writable
    // bool mask: one console of two ending gives [True, False].
    if (stepped && b.options().autoReset) {
        bool any = false;
        py::array_t<bool> ended(n);
        for (py::ssize_t i = 0; i < n; ++i) any |= (ended.mutable_data()[i] = b.terminated[i] || b.truncated[i]);
        if (any) {
            out["final_obs"] = observationView(self, b, b.finalObservations);
            out["_final_obs"] = ended;
        }
    }
    return out;
}

// Returns, in order: observations, rewards, terminated, truncated and info. Each array is a
// read-only view over the batch.
py::tuple stepResult(py::handle self, const VectorNES& v) {
    const NES::Batch& b = *v.batch;
    const py::ssize_t n = static_cast<py::ssize_t>(b.size());
    return py::make_tuple(observationView(self, b, b.observations), readOnlyView(self, b.rewards.data(), {n}),
                          readOnlyView(self, reinterpret_cast<const bool*>(b.terminated.data()), {n}),
                          readOnlyView(self, reinterpret_cast<const bool*>(b.truncated.data()), {n}),
                          info(self, v, true));
}

}  // namespace

// Defines quarnel.VectorNES on the module `m`.
void registerBatch(py::module_& m) {
    py::class_<VectorNES> cls(m, "VectorNES",
                              "Many consoles stepped together by native threads, for reinforcement learning.");
    // Every argument is checked and every ROM read while the interpreter lock is held. Only
    // building the Batch happens after the lock is released.
    cls.def(py::init([](const py::object& roms, const py::object& n, const py::object& threads,
                        const py::object& frameskip, const py::object& observation, const py::object& size,
                        bool maxPool, const py::object& stack, bool ram, bool audio, const py::object& accuracy,
                        const py::object& region, const py::object& ramSeed, const py::object& variables,
                        const py::object& reward, const py::object& done, const py::object& maxSteps, bool autoReset) {
                std::vector<std::vector<uint8_t>> images;
                // Only a list or tuple means one ROM per console. Any other object, including
                // bytes, is a single ROM for all consoles.
                const bool many = py::isinstance<py::list>(roms) || py::isinstance<py::tuple>(roms);
                if (many) {
                    const py::sequence list = roms;
                    if (py::len(list) == 0)
                        throw py::value_error("roms is an empty list: give one ROM or one per console");
                    for (size_t k = 0; k < py::len(list); ++k)
                        images.push_back(romImage(list[k], "roms[" + std::to_string(k) + "]"));
                } else {
                    images.push_back(romImage(roms, "roms"));
                }
                // With one ROM, n sets the count: n=8 gives 8 consoles from one image. With a list
                // of 3, n must be None or 3. With a single ROM and no n, there is one console.
                size_t count = many ? images.size() : 1;
                if (!n.is_none()) {
                    const int64_t wanted = wholeNumber(n, "n");
                    if (wanted < 1 || wanted > 65536)
                        throw py::value_error("n must be 1-65536 consoles, not " + reprText(n));
                    if (many && static_cast<size_t>(wanted) != images.size())
                        throw py::value_error("roms lists " + std::to_string(images.size()) + " ROMs for n=" +
                                              std::to_string(wanted) + " consoles: give one ROM, or one per console");
                    count = static_cast<size_t>(wanted);
                }
                NES::BatchOptions options;
                const int64_t skip = wholeNumber(frameskip, "frameskip");
                if (skip < 1 || skip > 1000)
                    throw py::value_error("frameskip must be 1-1000 frames, not " + reprText(frameskip));
                options.frameskip = static_cast<int>(skip);
                options.observation = observationOptions(observation, size, maxPool, stack);
                // A RAM observation reads the batch's ram buffer, so RAM is kept whether or not
                // ram=True was given.
                options.ram = ram || options.observation.kind == NES::PictureKind::None;
                options.audio = audio;
                options.autoReset = autoReset;
                options.rules = episodeRules(variables, reward, done, maxSteps);
                options.machine = machineOptions({accuracy, region, ramSeed});
                // Comes after count is fixed, because the thread count is capped at the number of
                // consoles.
                options.threads = threadCount(threads, count);
                VectorNES v;
                for (const NES::RamVariable& var : options.rules.variables) v.names.push_back(var.name);
                // images may hold one image while count is larger. The batch is built after names
                // is filled and with the interpreter lock released.
                v.batch = withoutInterpreterLock([&] { return std::make_unique<NES::Batch>(images, count, options); });
                return v;
            }),
            py::arg("roms"), py::arg("n") = py::none(), py::kw_only(), py::arg("threads") = py::none(),
            py::arg("frameskip") = 1, py::arg("observation") = "rgb", py::arg("size") = py::none(),
            py::arg("max_pool") = false, py::arg("stack") = 1, py::arg("ram") = false, py::arg("audio") = false,
            py::arg("accuracy") = "standard", py::arg("region") = py::none(), py::arg("ram_seed") = 0,
            py::arg("variables") = py::none(), py::arg("reward") = py::none(), py::arg("done") = py::none(),
            py::arg("max_steps") = py::none(), py::arg("auto_reset") = true,
            "`n` quiet consoles of the cartridge `roms` (a path or an iNES image's bytes), or one per item of a\n"
            "list, stepped by `threads` native threads; quarnel.pyi describes the other keywords.");
    // These read the batch without open(), so they work after close.
    cls.def("__len__", [](const VectorNES& v) { return v.batch->size(); }, "The number of consoles.");
    cls.def_property_readonly(
        "num_envs", [](const VectorNES& v) { return v.batch->size(); }, "The number of consoles.");
    cls.def_property_readonly(
        "threads", [](const VectorNES& v) { return v.batch->threads(); }, "The threads that step the consoles.");
    cls.def_property_readonly(
        "frameskip", [](const VectorNES& v) { return v.batch->options().frameskip; }, "Frames each step runs.");
    cls.def_property_readonly(
        "variables", [](const VectorNES& v) { return v.names; }, "The names of the episode variables, in order.");
    cls.def_property_readonly("closed", [](const VectorNES& v) { return v.closed; }, "close() was called.");
    cls.def_property_readonly(
        "observation_shape",
        [](py::object self) {
            // Builds an observation view only to read its shape, then drops axis 0.
            // observation="ram" gives (2048,).
            VectorNES& v = self.cast<VectorNES&>();
            const py::array obs = observationView(self, *v.batch, v.batch->observations);
            py::list shape;
            for (py::ssize_t d = 1; d < obs.ndim(); ++d) shape.append(obs.shape(d));
            return py::tuple(shape);
        },
        "One console's observation shape.");
    cls.def(
        "step",
        [](py::object self, const py::object& actions) {
            VectorNES& v = self.cast<VectorNES&>();
            // Actions are checked and copied before beginStep, so a bad actions argument raises
            // with no step begun.
            NES::Batch& b = v.idle("step");
            takeActions(b, actions);
            // Begun while the interpreter lock is held, so no other thread's
            // call gets in between the actions and the step.
            b.beginStep();
            withoutInterpreterLock([&] { b.finish(); });
            return stepResult(self, v);
        },
        py::arg("actions"),
        "Every console steps with its button byte held (bit 0 A ... bit 7 Right), actions of shape (n,) or\n"
        "(n, 2); returns (observations, rewards, terminated, truncated, info), read-only views.");
    cls.def(
        "step_async",
        [](VectorNES& v, const py::object& actions) {
            // Uses the same checks as step. A second step_async before step_wait fails in idle on
            // `pending`.
            NES::Batch& b = v.idle("step_async");
            takeActions(b, actions);
            b.beginStep();
            // Set only after beginStep has succeeded. If takeActions raises, nothing is pending.
            v.pending = true;
        },
        py::arg("actions"), "Begins a step (as step) and returns at once; step_wait ends it.");
    cls.def(
        "step_wait",
        [](py::object self) {
            VectorNES& v = self.cast<VectorNES&>();
            // Uses open, not idle, because the pending step it waits for would make idle refuse.
            NES::Batch& b = v.open("step_wait");
            if (!v.pending) throw py::value_error("step_wait: no step_async is pending");
            // Cleared before waiting, so a later call is not refused as pending once this wait has
            // been entered.
            v.pending = false;
            withoutInterpreterLock([&] { b.finish(); });
            return stepResult(self, v);
        },
        "Waits for the step step_async began and returns what step returns.");
    cls.def(
        "reset",
        [](py::object self, const py::object& index) {
            VectorNES& v = self.cast<VectorNES&>();
            // Resetting all consoles runs on the batch's threads like a step. A single console is
            // reset on the calling thread with the interpreter lock held.
            NES::Batch& b = v.idle("reset");
            if (index.is_none()) {
                b.beginReset();
                withoutInterpreterLock([&] { b.finish(); });
            } else {
                const size_t i = v.index(index, "reset");
                b.resetOne(i);
            }
            const NES::Batch& c = b;
            // Both cases return the whole batch's observations. info is built without the final
            // observations that step may add.
            return py::make_tuple(observationView(self, c, c.observations), info(self, v, false));
        },
        py::arg("index") = py::none(),
        "Every console (or console `index`) back to its start state; returns (observations, info).");
    cls.def(
        "ram",
        [](VectorNES& v) {
            // Returns a new, writable copy rather than a view. It is read from each console's CPU
            // memory, so it does not depend on the ram option.
            NES::Batch& b = v.idle("ram");
            py::array_t<uint8_t> out({static_cast<py::ssize_t>(b.size()), py::ssize_t{0x800}});
            for (size_t i = 0; i < b.size(); ++i)
                std::memcpy(out.mutable_data(i, 0), b.slot(i).console->cpu->memory, 0x800);
            return out;
        },
        "A new (n, 2048) array of every console's work RAM now.");
    cls.def(
        "snapshot",
        [](VectorNES& v, const py::object& index) {
            NES::Batch& b = v.idle("snapshot");
            // The index is checked inside snapshot's argument, and the returned bytes copy the
            // data.
            const std::vector<uint8_t> data = b.snapshot(v.index(index, "snapshot"));
            return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
        },
        py::arg("index"), "Console `index`'s machine as NES.snapshot() makes it.");
    // Copies a snapshot out of any object with the buffer protocol, so bytes, bytearray and
    // memoryview all work.
    auto bytesOf = [](const py::object& data, const char* call) {
        Py_buffer buffer;
        // PyBUF_SIMPLE asks for contiguous bytes, so a non-contiguous memoryview is refused. The
        // Python error is cleared because a TypeError with the call's name replaces it.
        if (PyObject_GetBuffer(data.ptr(), &buffer, PyBUF_SIMPLE) != 0) {
            PyErr_Clear();
            throw py::type_error(std::string(call) +
                                 " needs the bytes of a snapshot (bytes, bytearray, memoryview), not " +
                                 py::str(py::type::handle_of(data).attr("__name__")).cast<std::string>());
        }
        const uint8_t* start = static_cast<const uint8_t*>(buffer.buf);
        // Copied so the buffer can be released before the batch reads it.
        std::vector<uint8_t> copy(start, start + buffer.len);
        PyBuffer_Release(&buffer);
        return copy;
    };
    cls.def(
        "restore",
        [bytesOf](VectorNES& v, const py::object& index, const py::object& data) {
            NES::Batch& b = v.idle("restore");
            // The index is checked before the data, so a bad index raises IndexError even if the
            // snapshot is also bad.
            const size_t i = v.index(index, "restore");
            const std::vector<uint8_t> copy = bytesOf(data, "restore");
            try {
                b.restore(i, copy.data(), copy.size());
            } catch (const std::invalid_argument& e) {
                throw py::value_error("restore(" + std::to_string(i) + "): " + e.what());
            }
        },
        py::arg("index"), py::arg("snapshot"),
        "Console `index` put back to a snapshot of its cartridge, a new episode begun there.");
    cls.def(
        "set_start",
        [bytesOf](VectorNES& v, const py::object& index, const py::object& data) {
            NES::Batch& b = v.idle("set_start");
            const size_t i = v.index(index, "set_start");
            const std::vector<uint8_t> copy = bytesOf(data, "set_start");
            // Follows the same order and error translation as restore, but the snapshot becomes
            // the start state for later episodes.
            try {
                b.setStart(i, copy.data(), copy.size());
            } catch (const std::invalid_argument& e) {
                throw py::value_error("set_start(" + std::to_string(i) + "): " + e.what());
            }
        },
        py::arg("index"), py::arg("snapshot"), "The state console `index`'s episodes start from from now on.");
    cls.def(
        "close",
        [](VectorNES& v) {
            // Repeated calls do nothing. close skips idle, so it can be called while a step_async
            // is pending.
            if (v.closed) return;
            v.closed = true;
            v.pending = false;
            // The interpreter lock is released while the batch closes, so other Python threads can
            // run.
            withoutInterpreterLock([&] { v.batch->close(); });
        },
        "Stops the threads after the step under way; later steps raise ValueError.");
    // Returns the same object, so `with VectorNES(...) as env` binds env to the batch.
    cls.def("__enter__", [](py::object self) { return self; }, "The batch itself.");
    cls.def(
        "__exit__",
        [](VectorNES& v, py::args) {
            // Closes the batch like close. Returning None lets any exception from the with block
            // propagate.
            if (v.closed) return;
            v.closed = true;
            withoutInterpreterLock([&] { v.batch->close(); });
        },
        "Closes the batch.");
}

}  // namespace quarnel
