// Element types of pixel buffers and the strided reads every kernel shares.
// Pure C++ without Python objects, so kernels run it with the GIL released;
// the module boundary (qm_array.hpp) has checked shapes, strides and types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qm {

// Element types a buffer may hold, in native byte order.
enum class Scalar { F32, F64, F16, I8, U8, I16, U16, I32, U32, I64, U64, Bool };

// A three-axis view over a buffer: byte strides, which may be negative or
// zero, as the buffer protocol gives them.
struct View3 {
    const char* data;
    std::ptrdiff_t stride[3];
    std::size_t shape[3];

    std::size_t pixels() const { return shape[0] * shape[1]; }
};

// IEEE half to single precision, exact for every half value.
inline float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    std::uint32_t exponent = (h >> 10) & 0x1fu;
    std::uint32_t mantissa = h & 0x3ffu;
    std::uint32_t bits;
    if (exponent == 0x1fu) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {  // subnormal half: normalise
        exponent = 113u;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        bits = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
    }
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

namespace detail {

// Element i of a run of T starting at `p`. Elements are read through memcpy:
// a buffer's elements need not be aligned.
template <class T>
T load(const char* p, std::size_t i) {
    T value;
    std::memcpy(&value, p + i * sizeof(T), sizeof(T));
    return value;
}

// Calls run(first element, count, element stride) for the elements of `v` in
// row-major order, as few runs as the layout allows: a whole row at a time
// when its pixels are packed, else a pixel at a time.
template <class Run>
void for_each_run(const View3& v, std::size_t itemsize, Run run) {
    const auto size = static_cast<std::ptrdiff_t>(itemsize);
    const auto channels = static_cast<std::ptrdiff_t>(v.shape[2]);
    const bool packed_row = v.stride[2] == size && (v.shape[1] <= 1 || v.stride[1] == channels * size);
    for (std::size_t y = 0; y < v.shape[0]; ++y) {
        const char* row = v.data + static_cast<std::ptrdiff_t>(y) * v.stride[0];
        if (packed_row) {
            run(row, v.shape[1] * v.shape[2], v.stride[2]);
            continue;
        }
        for (std::size_t x = 0; x < v.shape[1]; ++x)
            run(row + static_cast<std::ptrdiff_t>(x) * v.stride[1], v.shape[2], v.stride[2]);
    }
}

template <class T, class Convert>
void gather(const View3& v, float* out, Convert convert) {
    for_each_run(v, sizeof(T), [&](const char* p, std::size_t n, std::ptrdiff_t stride) {
        if (stride == static_cast<std::ptrdiff_t>(sizeof(T))) {
            for (std::size_t i = 0; i < n; ++i) out[i] = convert(load<T>(p, i));
        } else {
            for (std::size_t i = 0; i < n; ++i)
                out[i] = convert(load<T>(p + static_cast<std::ptrdiff_t>(i) * stride, 0));
        }
        out += n;
    });
}

template <class T>
void gather(const View3& v, float* out) {
    gather<T>(v, out, [](T value) { return static_cast<float>(value); });
}

template <std::size_t Size>
void copy_runs(const View3& v, char* out) {
    struct Element {
        char bytes[Size];
    };
    for_each_run(v, Size, [&](const char* p, std::size_t n, std::ptrdiff_t stride) {
        if (stride == static_cast<std::ptrdiff_t>(Size)) {
            std::memcpy(out, p, n * Size);
        } else {
            for (std::size_t i = 0; i < n; ++i)
                std::memcpy(out + i * Size, p + static_cast<std::ptrdiff_t>(i) * stride, Size);
        }
        out += n * Size;
    });
}

}  // namespace detail

// Converts every element of `v` into the C-contiguous float32 array `out`,
// rounding to nearest as a cast does.
inline void to_float32(const View3& v, Scalar type, float* out) {
    using namespace detail;
    switch (type) {
        case Scalar::F32: return gather<float>(v, out);
        case Scalar::F64: return gather<double>(v, out);
        case Scalar::F16: return gather<std::uint16_t>(v, out, [](std::uint16_t h) { return half_to_float(h); });
        case Scalar::I8: return gather<std::int8_t>(v, out);
        case Scalar::U8: return gather<std::uint8_t>(v, out);
        case Scalar::I16: return gather<std::int16_t>(v, out);
        case Scalar::U16: return gather<std::uint16_t>(v, out);
        case Scalar::I32: return gather<std::int32_t>(v, out);
        case Scalar::U32: return gather<std::uint32_t>(v, out);
        case Scalar::I64: return gather<std::int64_t>(v, out);
        case Scalar::U64: return gather<std::uint64_t>(v, out);
        case Scalar::Bool: return gather<std::uint8_t>(v, out, [](std::uint8_t b) { return b != 0 ? 1.0f : 0.0f; });
    }
}

// Copies every element of `v` (each `itemsize` bytes: 1, 2, 4 or 8) into the
// C-contiguous buffer `out`, bytes unchanged.
inline void copy_elements(const View3& v, std::size_t itemsize, char* out) {
    switch (itemsize) {
        case 1: return detail::copy_runs<1>(v, out);
        case 2: return detail::copy_runs<2>(v, out);
        case 4: return detail::copy_runs<4>(v, out);
        default: return detail::copy_runs<8>(v, out);
    }
}

}  // namespace qm
