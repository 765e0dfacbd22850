// What the compilers spell differently: forced and refused inlining, branch
// hints, counting trailing zero bits, the byte order and the vector unit the
// target has. GCC and Clang have attributes and builtins for these, MSVC has
// keywords and intrinsics of its own, and any other compiler gets plain C++
// with the same results.
#pragma once
#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#if defined(__GNUC__) || defined(__clang__)
// The hot paths' small steps, inlined also where the optimizer's budget
// would say no (the interpreter's opcode bodies, the PPU's fetches).
#define QUARNEL_FORCE_INLINE inline __attribute__((always_inline))
// The same for a lambda, where the attribute follows the parameter list.
#define QUARNEL_LAMBDA_INLINE __attribute__((always_inline))
#define QUARNEL_NOINLINE __attribute__((noinline))
// A rare path: kept out of line and out of the hot code's cache lines.
#define QUARNEL_COLD __attribute__((cold))
#define QUARNEL_UNLIKELY(x) __builtin_expect(!!(x), 0)
#elif defined(_MSC_VER)
#define QUARNEL_FORCE_INLINE __forceinline
#define QUARNEL_LAMBDA_INLINE
#define QUARNEL_NOINLINE __declspec(noinline)
#define QUARNEL_COLD
#define QUARNEL_UNLIKELY(x) (x)
#else
#define QUARNEL_FORCE_INLINE inline
#define QUARNEL_LAMBDA_INLINE
#define QUARNEL_NOINLINE
#define QUARNEL_COLD
#define QUARNEL_UNLIKELY(x) (x)
#endif

// glibc ends a thread (pthread_exit, or CPython ending one that asks for
// the interpreter lock at exit) by unwinding its stack with an exception
// that a handler catching everything must pass on; libstdc++ names it. Under
// libc++ a forced unwind passes catch (...) by, and Windows ends threads
// without unwinding: nothing to catch there. Goes before a catch (...).
#if defined(__GLIBCXX__)
#define QUARNEL_PASS_FORCED_UNWIND  \
    catch (abi::__forced_unwind&) { \
        throw;                      \
    }
#else
#define QUARNEL_PASS_FORCED_UNWIND
#endif

// SSE2: always there on x86-64 (and asked for on 32-bit x86); other targets
// take the plain loops beside each SSE2 path.
#if defined(__SSE2__) || ((defined(_M_X64) || defined(_M_AMD64)) && !defined(_M_ARM64EC)) || \
    (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define QUARNEL_SSE2 1
#endif

// The picture is written eight palette bytes to a 64-bit word, leftmost
// pixel in the lowest byte: the code builds for little-endian targets only.
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__)
#define QUARNEL_LITTLE_ENDIAN (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
#elif defined(_WIN32)
#define QUARNEL_LITTLE_ENDIAN 1  // every Windows target is little-endian
#else
#define QUARNEL_LITTLE_ENDIAN 0
#endif

namespace NES {

// The index of the lowest set bit of a word that is not zero.
inline int lowestSetBit(uint32_t value) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_ctz(value);
#elif defined(_MSC_VER)
    unsigned long index;
    _BitScanForward(&index, value);
    return static_cast<int>(index);
#else
    int index = 0;
    for (; !(value & 1); value >>= 1) ++index;
    return index;
#endif
}

inline int lowestSetBit(uint64_t value) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_ctzll(value);
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_ARM64))
    unsigned long index;
    _BitScanForward64(&index, value);
    return static_cast<int>(index);
#else
    const uint32_t low = static_cast<uint32_t>(value);
    return low ? lowestSetBit(low) : 32 + lowestSetBit(static_cast<uint32_t>(value >> 32));
#endif
}

}  // namespace NES
