// Pixel loops of the CPU compositor: bilinear sampling, affine coordinates,
// mask and clip weights, the layer step, the adjustment modes and their
// mixes, the hue/saturation/value shift and the axis blur. Pure C++ without
// Python objects; the binding validates every buffer and number first and
// runs these with the GIL released.
//
// The arithmetic follows the order of the array formulas it implements, in
// float32 (the coordinates' own precision where a caller passes float64
// coordinates), so that results agree with a NumPy rendition to rounding.
#pragma once

#include "qm_pixels.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace qm::comp {

using px::clip;
using px::kEmptyAlpha;
using px::load_f32;
using px::mask_value;
using px::to_linear;
using px::to_srgb;

// Adjustments leave pixels whose canvas alpha is below this untouched.
inline constexpr float kVisibleAlpha = 1e-6f;

// ---------------------------------------------------------------------------
// Views

// A read-only float32 image (height, width, channels) with byte strides, as
// the buffer protocol gives them (any sign, possibly unaligned).
struct Image {
    const char* data = nullptr;
    std::ptrdiff_t row = 0, col = 0, chan = 0;
    int height = 0, width = 0, channels = 0;

    const char* at(int y, int x) const {
        return data + static_cast<std::ptrdiff_t>(y) * row + static_cast<std::ptrdiff_t>(x) * col;
    }
    float value(int y, int x, int c) const { return load_f32(at(y, x) + static_cast<std::ptrdiff_t>(c) * chan); }
    // The first four channels of a texel.
    void texel(int y, int x, float out[4]) const {
        const char* p = at(y, x);
        if (chan == static_cast<std::ptrdiff_t>(sizeof(float))) {
            std::memcpy(out, p, 4 * sizeof(float));
        } else {
            for (int c = 0; c < 4; ++c) out[c] = load_f32(p + c * chan);
        }
    }
};

// A C-contiguous RGBA float32 buffer of height x width pixels as an image.
inline Image packed_image(const float* data, int height, int width) {
    constexpr auto kFloat = static_cast<std::ptrdiff_t>(sizeof(float));
    return Image{reinterpret_cast<const char*>(data), 4 * kFloat * width, 4 * kFloat, kFloat, height, width, 4};
}

// A read-only float32 plane (height, width) with byte strides: a per-pixel
// parameter, or a number repeated everywhere. A value that is not finite
// reads as `neutral`.
struct Plane {
    const char* data = nullptr;  // null: `number` everywhere
    std::ptrdiff_t row = 0, col = 0;
    float number = 0.0f;
    float neutral = 0.0f;

    float at(int y, int x) const {
        if (data == nullptr) return number;
        const float value =
            load_f32(data + static_cast<std::ptrdiff_t>(y) * row + static_cast<std::ptrdiff_t>(x) * col);
        return std::isfinite(value) ? value : neutral;
    }
};

// A table of entries (count, channels) with byte strides.
struct Table {
    const char* data = nullptr;
    std::ptrdiff_t entry = 0, chan = 0;
    float at(int i, int c) const {
        return load_f32(data + static_cast<std::ptrdiff_t>(i) * entry + static_cast<std::ptrdiff_t>(c) * chan);
    }
};

// The writable float32 canvas (height, width, 4), C-contiguous.
struct Canvas {
    float* data = nullptr;
    int height = 0, width = 0;
    std::size_t count() const { return static_cast<std::size_t>(height) * static_cast<std::size_t>(width); }
    float* pixel(std::size_t i) const { return data + 4 * i; }
};

// A float buffer whose values start undefined, for results that a kernel
// writes in full: no pass zeroes it first, and its pages are first touched
// by the kernel's own threads.
class Floats {
public:
    Floats() = default;
    explicit Floats(std::size_t n) : data_(n > 0 ? new float[n] : nullptr), size_(n) {}
    float* data() { return data_.get(); }
    const float* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    std::unique_ptr<float[]> data_;
    std::size_t size_ = 0;
};

// Pixel-centre coordinates of a canvas: u = (column + 0.5) / width,
// v = (row + 0.5) / height, in float32 as the canvas coordinate arrays hold
// them.
inline float centre(int index, int size) {
    return (static_cast<float>(index) + 0.5f) / static_cast<float>(size);
}

// ---------------------------------------------------------------------------
// Sampling

// One axis of a bilinear read: the two texels and the weight of the second.
struct Axis {
    int lo = 0, hi = 0;
    float t = 0.0f;
};

// Position of coordinate `c` (UV) along an axis of `size` texels: pixel
// centres at whole numbers, clamped to the first and last centre before the
// split into texel and fraction. A coordinate that is not a number reads as
// the first texel (it never reaches the integer conversion).
template <class T>
inline Axis axis_of(T c, int size) {
    T x = c * static_cast<T>(size) - static_cast<T>(0.5);
    const T last = static_cast<T>(size - 1);
    if (!(x >= T(0)))
        x = T(0);
    else if (x > last)
        x = last;
    const int i = static_cast<int>(x);
    return {i, std::min(i + 1, size - 1), static_cast<float>(x - static_cast<T>(i))};
}

inline float lerp2(float a, float b, float c, float d, const Axis& ax, const Axis& ay) {
    const float sx = 1.0f - ax.t, sy = 1.0f - ay.t;
    return (a * sx + b * ax.t) * sy + (c * sx + d * ax.t) * ay.t;
}

// Bilinear sample of the first four channels.
inline void bilinear(const Image& img, const Axis& ax, const Axis& ay, float out[4]) {
    float a[4], b[4], c[4], d[4];
    img.texel(ay.lo, ax.lo, a);
    img.texel(ay.lo, ax.hi, b);
    img.texel(ay.hi, ax.lo, c);
    img.texel(ay.hi, ax.hi, d);
    for (int ch = 0; ch < 4; ++ch) out[ch] = lerp2(a[ch], b[ch], c[ch], d[ch], ax, ay);
}

// Bilinear sample of texels premultiplied by their alpha, so that transparent
// texels lend no colour to their neighbours.
inline void bilinear_premultiplied(const Image& img, const Axis& ax, const Axis& ay, float out[4]) {
    float t[4][4];
    img.texel(ay.lo, ax.lo, t[0]);
    img.texel(ay.lo, ax.hi, t[1]);
    img.texel(ay.hi, ax.lo, t[2]);
    img.texel(ay.hi, ax.hi, t[3]);
    for (auto& texel : t)
        for (int ch = 0; ch < 3; ++ch) texel[ch] *= texel[3];
    for (int ch = 0; ch < 4; ++ch) out[ch] = lerp2(t[0][ch], t[1][ch], t[2][ch], t[3][ch], ax, ay);
}

// Bilinear sample of one channel.
inline float bilinear_channel(const Image& img, const Axis& ax, const Axis& ay, int ch) {
    return lerp2(img.value(ay.lo, ax.lo, ch), img.value(ay.lo, ax.hi, ch), img.value(ay.hi, ax.lo, ch),
                 img.value(ay.hi, ax.hi, ch), ax, ay);
}

template <class T>
inline void sample(const Image& img, T u, T v, float out[4]) {
    bilinear(img, axis_of(u, img.width), axis_of(v, img.height), out);
}

// Mask weight of `img` at (u, v): luminance times alpha, inverted on request.
template <class T>
inline float mask_at(const Image& img, T u, T v, bool invert) {
    float m[4];
    sample(img, u, v, m);
    const float value = mask_value(m);
    return invert ? 1.0f - value : value;
}

// body(first, last) over [0, count) points, in parallel ranges.
template <class Body>
void points(std::size_t count, Body&& body) {
    qm::parallel_for(count, qm::kGrainPixels, [&body](std::size_t first, std::size_t last) { body(first, last); });
}

// Every channel of `img` at each of `count` points into `out` (count x
// channels), for any channel count.
template <class T>
void sample_points(const Image& img, const T* u, const T* v, std::size_t count, float* out) {
    const int channels = img.channels;
    points(count, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            const Axis ax = axis_of(u[i], img.width), ay = axis_of(v[i], img.height);
            if (channels == 4) {
                bilinear(img, ax, ay, out + 4 * i);
            } else {
                for (int ch = 0; ch < channels; ++ch)
                    out[i * static_cast<std::size_t>(channels) + ch] = bilinear_channel(img, ax, ay, ch);
            }
        }
    });
}

// ---------------------------------------------------------------------------
// Affine rows, masks and clipping

// Two rows (a, b) mapping canvas UV to a texture's UV.
struct Rows {
    float a0 = 1, a1 = 0, a2 = 0, b0 = 0, b1 = 1, b2 = 0;
    template <class T>
    T x(T u, T v) const { return static_cast<T>(a0) * u + static_cast<T>(a1) * v + static_cast<T>(a2); }
    template <class T>
    T y(T u, T v) const { return static_cast<T>(b0) * u + static_cast<T>(b1) * v + static_cast<T>(b2); }
};

// 1 where both coordinates lie in [0, 1] (bounds included), else 0; a
// coordinate that is not a number lies outside.
template <class T>
inline float inside(T x, T y) {
    return (x >= T(0) && x <= T(1) && y >= T(0) && y <= T(1)) ? 1.0f : 0.0f;
}

// What a clipped record keeps of its clip base: the base's sampled alpha
// inside its own rectangle, its opacity and its own mask, all read through
// the base's rows.
struct Clip {
    bool active = false;
    Image tex;
    Rows rows;
    float opacity = 1.0f;
    bool has_mask = false;
    Image mask;
    bool invert_mask = false;

    template <class T>
    float coverage(T u, T v) const {
        if (!active) return 1.0f;
        const T x = rows.x(u, v), y = rows.y(u, v);
        float a = bilinear_channel(tex, axis_of(x, tex.width), axis_of(y, tex.height), 3) * inside(x, y) * opacity;
        if (has_mask) a *= mask_at(mask, x, y, invert_mask);
        return a;
    }
};

// ---------------------------------------------------------------------------
// Layer step

struct Stroke {
    bool active = false;
    Image tex;  // premultiplied linear RGBA in the layer image's pixels
    float opacity = 1.0f;
    bool on_mask = false;
    bool erase = false;
};

struct Layer {
    Image tex;
    Rows rows;
    bool premultiplied = false;  // vector layers holding colour
    Stroke stroke;
    float opacity = 1.0f;
    bool has_mask = false;
    Image mask;
    bool invert_mask = false;
    Clip clip;
};

// Premultiplied linear strokes laid over straight linear layer samples,
// mixed in display encoding, `n` pixels at a time: `s` (n x 4) becomes the
// straight result; `scratch` holds 8 n floats.
inline void paint_over(std::size_t n, float* s, const float* t, float* scratch, const px::Transfer& tf) {
    float* c = scratch;           // the stroke's straight colour, then encoded
    float* e = scratch + 4 * n;   // the sample's colour, encoded
    for (std::size_t i = 0; i < n; ++i) {
        const float sa = t[4 * i + 3];
        for (int ch = 0; ch < 3; ++ch) {
            c[4 * i + ch] = sa > 0.0f ? t[4 * i + ch] / sa : 0.0f;
            e[4 * i + ch] = s[4 * i + ch];
        }
    }
    tf.encode(c, n, 4);
    tf.encode(e, n, 4);
    for (std::size_t i = 0; i < n; ++i) {
        float* p = s + 4 * i;
        const float sa = t[4 * i + 3], da = p[3];
        const float a = sa + da * (1.0f - sa);
        for (int ch = 0; ch < 3; ++ch) {
            const float m = c[4 * i + ch] * sa + e[4 * i + ch] * da * (1.0f - sa);
            p[ch] = a > 0.0f ? m / a : 0.0f;
        }
        p[3] = a;
    }
    tf.decode(s, n, 4);
}

// ---------------------------------------------------------------------------
// The layer step without a stroke, for images whose four channels lie next
// to each other: the arithmetic of layer_pass below, one texel as a vector of
// its four channels (each lane rounds as the scalar operation would).

using Texel4 = float __attribute__((vector_size(16)));

inline Texel4 load_texel(const char* p) {
    Texel4 t;
    std::memcpy(&t, p, sizeof t);
    return t;
}

inline Texel4 splat(float x) { return Texel4{x, x, x, x}; }

// One axis of a bilinear read as byte offsets into an image: the two texels
// (columns or rows) and the weight of the second.
struct Step {
    std::ptrdiff_t lo = 0, hi = 0;
    float t = 0.0f;
};

inline Step column_step(const Image& img, float x) {
    const Axis a = axis_of(x, img.width);
    return {a.lo * img.col, a.hi * img.col, a.t};
}

inline Step row_step(const Image& img, float y) {
    const Axis a = axis_of(y, img.height);
    return {a.lo * img.row, a.hi * img.row, a.t};
}

// lerp2 of four texels, every channel at once.
inline Texel4 lerp4(Texel4 a, Texel4 b, Texel4 c, Texel4 d, const Step& x, const Step& y) {
    const Texel4 sx = splat(1.0f - x.t), tx = splat(x.t), sy = splat(1.0f - y.t), ty = splat(y.t);
    return (a * sx + b * tx) * sy + (c * sx + d * tx) * ty;
}

// bilinear() at the texels of two steps.
inline Texel4 bilinear4(const Image& img, const Step& x, const Step& y) {
    const char* lo = img.data + y.lo;
    const char* hi = img.data + y.hi;
    return lerp4(load_texel(lo + x.lo), load_texel(lo + x.hi), load_texel(hi + x.lo), load_texel(hi + x.hi), x, y);
}

// A texel's colour times its alpha, the alpha as it is.
inline Texel4 premultiplied4(Texel4 t) {
    Texel4 p = t * splat(t[3]);
    p[3] = t[3];
    return p;
}

// bilinear_premultiplied() at the texels of two steps.
inline Texel4 bilinear_premultiplied4(const Image& img, const Step& x, const Step& y) {
    const char* lo = img.data + y.lo;
    const char* hi = img.data + y.hi;
    return lerp4(premultiplied4(load_texel(lo + x.lo)), premultiplied4(load_texel(lo + x.hi)),
                 premultiplied4(load_texel(hi + x.lo)), premultiplied4(load_texel(hi + x.hi)), x, y);
}

inline float mask_value4(Texel4 m) { return (m[0] * px::kLumaR + m[1] * px::kLumaG + m[2] * px::kLumaB) * m[3]; }

// Whether the first four channels of `img` lie next to each other.
inline bool packed_texels(const Image& img) { return img.chan == static_cast<std::ptrdiff_t>(sizeof(float)); }

// Where one set of rows puts an image and its optional mask over the canvas:
// for each pixel, the steps of both and the inside weight. When the rows are
// axis-aligned (a1 and b0 are zero), x depends on the column alone and y on
// the row alone (a zero times any pixel centre is the same zero), so the
// steps of each column and of each row are found once.
class Placement {
public:
    Placement(const Rows& rows, const Image& img, const Image* mask, const float* us, const float* vs, int width,
              int height)
        : rows_(rows), img_(img), mask_(mask), us_(us), vs_(vs),
          separable_(rows.a1 == 0.0f && rows.b0 == 0.0f) {
        if (!separable_) return;
        const auto w = static_cast<std::size_t>(width);
        img_x_.resize(w);
        inside_x_.resize(w);
        if (mask_ != nullptr) mask_x_.resize(w);
        for (std::size_t c = 0; c < w; ++c) {
            const float x = rows_.x(us_[c], vs_[0]);
            img_x_[c] = column_step(img_, x);
            if (mask_ != nullptr) mask_x_[c] = column_step(*mask_, x);
            inside_x_[c] = x >= 0.0f && x <= 1.0f;
        }
        const auto h = static_cast<std::size_t>(height);
        img_y_.resize(h);
        inside_y_.resize(h);
        if (mask_ != nullptr) mask_y_.resize(h);
        for (std::size_t r = 0; r < h; ++r) {
            const float y = rows_.y(us_[0], vs_[r]);
            img_y_[r] = row_step(img_, y);
            if (mask_ != nullptr) mask_y_[r] = row_step(*mask_, y);
            inside_y_[r] = y >= 0.0f && y <= 1.0f;
        }
    }

    bool separable() const { return separable_; }

    // The steps at pixel (r, c): the image's, the mask's (when there is one)
    // and the inside weight.
    void at(int r, int c, Step& ix, Step& iy, Step& mx, Step& my, float& in) const {
        const auto cc = static_cast<std::size_t>(c), rr = static_cast<std::size_t>(r);
        if (separable_) {
            ix = img_x_[cc];
            iy = img_y_[rr];
            if (mask_ != nullptr) {
                mx = mask_x_[cc];
                my = mask_y_[rr];
            }
            in = inside_x_[cc] && inside_y_[rr] ? 1.0f : 0.0f;
            return;
        }
        const float u = us_[cc], v = vs_[rr];
        const float x = rows_.x(u, v), y = rows_.y(u, v);
        ix = column_step(img_, x);
        iy = row_step(img_, y);
        if (mask_ != nullptr) {
            mx = column_step(*mask_, x);
            my = row_step(*mask_, y);
        }
        in = inside(x, y);
    }

private:
    Rows rows_;
    const Image& img_;
    const Image* mask_;
    const float* us_;
    const float* vs_;
    bool separable_;
    std::vector<Step> img_x_, img_y_, mask_x_, mask_y_;
    std::vector<unsigned char> inside_x_, inside_y_;
};

// Clip::coverage through a placement of the clip base.
inline float clip_coverage(const Clip& clip, const Placement& at, int r, int c) {
    Step ix, iy, mx, my;
    float in;
    at.at(r, c, ix, iy, mx, my, in);
    float a = bilinear4(clip.tex, ix, iy)[3] * in * clip.opacity;
    if (clip.has_mask) {
        const float value = mask_value4(bilinear4(clip.mask, mx, my));
        a *= clip.invert_mask ? 1.0f - value : value;
    }
    return a;
}

// Canvas columns (or rows) to process together where the rows turn the
// layer: the texels they read stay in the cache from one row to the next.
inline constexpr int kTurnedTile = 128;

template <bool Premultiplied, bool Masked, bool Clipped>
void layer_pass_packed(const Layer& L, int width, int height, float* rgb, float* cover, const px::Transfer& tf) {
    const auto w = static_cast<std::size_t>(width);
    std::vector<float> us(w), vs(static_cast<std::size_t>(height));
    for (int c = 0; c < width; ++c) us[static_cast<std::size_t>(c)] = centre(c, width);
    for (int r = 0; r < height; ++r) vs[static_cast<std::size_t>(r)] = centre(r, height);
    const Placement layer(L.rows, L.tex, Masked ? &L.mask : nullptr, us.data(), vs.data(), width, height);
    const Placement clip(L.clip.rows, L.clip.tex, L.clip.has_mask ? &L.clip.mask : nullptr, us.data(), vs.data(),
                         Clipped ? width : 0, Clipped ? height : 0);
    const int tile = layer.separable() && (!Clipped || clip.separable()) ? width : kTurnedTile;
    tf.rows(static_cast<std::size_t>(height), qm::grain_rows(w), [&](std::size_t first, std::size_t last) {
        for (int c0 = 0; c0 < width; c0 += tile) {
            const int c1 = std::min(width, c0 + tile);
            for (std::size_t row = first; row < last; ++row) {
                const int r = static_cast<int>(row);
                for (int c = c0; c < c1; ++c) {
                    Step ix, iy, mx, my;
                    float in;
                    layer.at(r, c, ix, iy, mx, my, in);
                    Texel4 s;
                    if constexpr (Premultiplied) {
                        s = bilinear_premultiplied4(L.tex, ix, iy);
                        for (int ch = 0; ch < 3; ++ch) s[ch] = s[3] > kEmptyAlpha ? s[ch] / s[3] : 0.0f;
                    } else {
                        s = bilinear4(L.tex, ix, iy);
                    }
                    float k = s[3] * L.opacity * in;
                    if constexpr (Masked) {
                        const float value = mask_value4(bilinear4(L.mask, mx, my));
                        k *= L.invert_mask ? 1.0f - value : value;
                    }
                    k *= Clipped ? clip_coverage(L.clip, clip, r, c) : 1.0f;
                    const std::size_t i = row * w + static_cast<std::size_t>(c);
                    rgb[3 * i] = s[0];
                    rgb[3 * i + 1] = s[1];
                    rgb[3 * i + 2] = s[2];
                    cover[i] = k;
                }
            }
        }
    });
}

// Whether layer_pass may take layer_pass_packed: no stroke, and every image
// it reads with its four channels next to each other.
inline bool packed_layer(const Layer& L) {
    return !L.stroke.active && packed_texels(L.tex) && (!L.has_mask || packed_texels(L.mask)) &&
           (!L.clip.active || (packed_texels(L.clip.tex) && (!L.clip.has_mask || packed_texels(L.clip.mask))));
}

// The layer's straight colour (h x w x 3) and coverage (h x w) over a canvas
// of `width` x `height`: opacity, inside weight, mask and clip multiplied in.
// A row at a time, rows in parallel.
inline void layer_pass(const Layer& L, int width, int height, float* rgb, float* cover, const px::Transfer& tf) {
    if (packed_layer(L)) {
        using Pass = void (*)(const Layer&, int, int, float*, float*, const px::Transfer&);
        static constexpr Pass kPasses[8] = {
            layer_pass_packed<false, false, false>, layer_pass_packed<false, false, true>,
            layer_pass_packed<false, true, false>,  layer_pass_packed<false, true, true>,
            layer_pass_packed<true, false, false>,  layer_pass_packed<true, false, true>,
            layer_pass_packed<true, true, false>,   layer_pass_packed<true, true, true>};
        kPasses[(L.premultiplied ? 4 : 0) + (L.has_mask ? 2 : 0) + (L.clip.active ? 1 : 0)](L, width, height, rgb,
                                                                                          cover, tf);
        return;
    }
    const auto w = static_cast<std::size_t>(width);
    const bool paint = L.stroke.active && !L.stroke.on_mask && !L.stroke.erase;
    tf.rows(static_cast<std::size_t>(height), qm::grain_rows(w), [&](std::size_t first, std::size_t last) {
        std::vector<float> s(4 * w), t(4 * w, 0.0f), in(w), weight(w), scratch(paint ? 8 * w : 0);
        for (std::size_t row = first; row < last; ++row) {
            const int r = static_cast<int>(row);
            const float v = centre(r, height);
            for (int c = 0; c < width; ++c) {
                const float u = centre(c, width);
                const float x = L.rows.x(u, v), y = L.rows.y(u, v);
                in[c] = inside(x, y);
                float* sp = s.data() + 4 * c;
                float* tp = t.data() + 4 * c;
                const Axis ax = axis_of(x, L.tex.width), ay = axis_of(y, L.tex.height);
                if (L.premultiplied) {
                    bilinear_premultiplied(L.tex, ax, ay, sp);
                    for (int ch = 0; ch < 3; ++ch) sp[ch] = sp[3] > kEmptyAlpha ? sp[ch] / sp[3] : 0.0f;
                } else {
                    bilinear(L.tex, ax, ay, sp);
                }
                if (L.stroke.active) {
                    sample(L.stroke.tex, x, y, tp);
                    for (int ch = 0; ch < 4; ++ch) tp[ch] *= L.stroke.opacity;
                    if (!L.stroke.on_mask && L.stroke.erase) sp[3] = sp[3] * (1.0f - tp[3]);
                }
                float value = 1.0f;
                if (L.has_mask) {
                    float m[4];
                    sample(L.mask, x, y, m);
                    value = mask_value(m);
                    if (L.stroke.active && L.stroke.on_mask)
                        value = (tp[0] * px::kLumaR + tp[1] * px::kLumaG + tp[2] * px::kLumaB) + value * (1.0f - tp[3]);
                    if (L.invert_mask) value = 1.0f - value;
                }
                weight[c] = value;
            }
            if (paint) paint_over(w, s.data(), t.data(), scratch.data(), tf);
            for (int c = 0; c < width; ++c) {
                const std::size_t i = row * w + static_cast<std::size_t>(c);
                const float* sp = s.data() + 4 * c;
                float k = sp[3] * L.opacity * in[c];
                if (L.has_mask) k *= weight[c];
                k *= L.clip.coverage(centre(c, width), v);
                rgb[3 * i] = sp[0];
                rgb[3 * i + 1] = sp[1];
                rgb[3 * i + 2] = sp[2];
                cover[i] = k;
            }
        }
    });
}

// ---------------------------------------------------------------------------
// Amount of an adjustment or effect: opacity, the mask read at the canvas
// coordinates (no rows) and the clip coverage.

struct Amount {
    float opacity = 1.0f;
    bool has_mask = false;
    Image mask;
    bool invert_mask = false;
    Clip clip;

    float at(float u, float v) const {
        float a = opacity;
        if (has_mask) a *= mask_at(mask, u, v, invert_mask);
        return a * clip.coverage(u, v);
    }
};

// Whether the three colour values at `p` are finite.
inline bool finite_colour(const float* p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// Cross-fade of `n` straight linear pixels `a` towards `b` by the amounts
// `t`, as px::crossfade, through the transfer `tf`; a pixel whose amount is
// 0 keeps the value of `a` exactly (the mix would pass its colour through
// the display encoding and back, and drop the colour under an empty alpha).
// `scratch` holds 8 n floats; `out` may be `a`.
inline void crossfade(std::size_t n, const float* a, const float* b, const float* t, float* out, float* scratch,
                      const px::Transfer& tf) {
    px::crossfade_encoded(n, a, b, t, scratch, tf);
    const float* mixed = scratch + 4 * n;
    for (std::size_t p = 0; p < n; ++p) {
        if (t[p] != 0.0f)
            std::memcpy(out + 4 * p, mixed + 4 * p, 4 * sizeof(float));
        else if (out != a)
            std::memcpy(out + 4 * p, a + 4 * p, 4 * sizeof(float));
    }
}

// Cross-fades the canvas towards `other` (an image of the canvas's size) by
// each pixel's amount, premultiplied in display encoding, a row at a time.
// A pixel whose amount is 0 keeps its value exactly; so does a pixel where
// `other` holds a value that is not finite.
inline void fade_canvas(const Canvas& cv, const Image& other, const Amount& amount, const px::Transfer& tf) {
    const auto w = static_cast<std::size_t>(cv.width);
    tf.rows(static_cast<std::size_t>(cv.height), qm::grain_rows(w), [&](std::size_t first, std::size_t last) {
        std::vector<float> towards(4 * w), t(w), scratch(8 * w);
        for (std::size_t row = first; row < last; ++row) {
            const int r = static_cast<int>(row);
            const float v = centre(r, cv.height);
            for (int c = 0; c < cv.width; ++c) {
                float* o = towards.data() + 4 * c;
                other.texel(r, c, o);
                const bool finite = finite_colour(o) && std::isfinite(o[3]);
                t[static_cast<std::size_t>(c)] = finite ? amount.at(centre(c, cv.width), v) : 0.0f;
            }
            float* pixels = cv.pixel(row * w);
            crossfade(w, pixels, towards.data(), t.data(), pixels, scratch.data(), tf);
        }
    });
}

// Runs `fn(i, r, c, u, v, amount)` for every pixel of the canvas, rows in
// parallel; `fn` writes pixel i only.
template <class Fn>
inline void each_pixel(const Canvas& cv, const Amount& amount, Fn fn) {
    const auto w = static_cast<std::size_t>(cv.width);
    qm::parallel_for(static_cast<std::size_t>(cv.height), qm::grain_rows(w), [&](std::size_t first, std::size_t last) {
        for (std::size_t row = first; row < last; ++row) {
            const int r = static_cast<int>(row);
            const float v = centre(r, cv.height);
            for (int c = 0; c < cv.width; ++c) {
                const float u = centre(c, cv.width);
                fn(row * w + static_cast<std::size_t>(c), r, c, u, v, amount.at(u, v));
            }
        }
    });
}

// Whether to_linear of the straight colour `x` is finite with the built-in
// curve (it overflows only far above 1).
inline bool finite_linear(float x) {
    constexpr float kSafe = 1e15f;
    return x <= kSafe ? std::isfinite(x) : std::isfinite(to_linear(x));
}

// The cross-fade of fade_canvas towards a blur of the canvas with the
// built-in transfer, both sides given premultiplied in display encoding
// (`own`: the canvas, `blurred`: its blur), so that neither is encoded
// again: the same sums, decoded once. A pixel whose amount is 0 keeps its
// value exactly.
inline void fade_encoded(const Canvas& cv, const float* own, const float* blurred, const Amount& amount) {
    const auto w = static_cast<std::size_t>(cv.width);
    qm::parallel_for(static_cast<std::size_t>(cv.height), qm::grain_rows(w), [&](std::size_t first, std::size_t last) {
        for (std::size_t row = first; row < last; ++row) {
            const int r = static_cast<int>(row);
            const float v = centre(r, cv.height);
            for (std::size_t c = 0; c < w; ++c) {
                const std::size_t i = row * w + c;
                float* pa = cv.pixel(i);
                const float* ea = own + 4 * i;
                const float* pb = blurred + 4 * i;
                const float ba = pb[3];
                const bool shows = ba > kEmptyAlpha;
                bool finite = std::isfinite(ba);
                for (int ch = 0; ch < 3; ++ch) finite = finite && finite_linear(shows ? pb[ch] / ba : 0.0f);
                const float take = finite ? amount.at(centre(static_cast<int>(c), cv.width), v) : 0.0f;
                if (take == 0.0f) continue;
                const float keep = 1.0f - take;
                const bool use_a = keep != 0.0f, use_b = take != 0.0f;
                const float alpha = (use_a ? pa[3] * keep : 0.0f) + (use_b ? ba * take : 0.0f);
                for (int ch = 0; ch < 3; ++ch) {
                    float premult = 0.0f;
                    if (use_a) premult = ea[ch] * keep;
                    if (use_b) premult += (shows ? pb[ch] : 0.0f) * take;
                    pa[ch] = to_linear(alpha > kEmptyAlpha ? premult / alpha : 0.0f);
                }
                pa[3] = alpha;
            }
        }
    });
}

// ---------------------------------------------------------------------------
// Hue, saturation and value

// The helpers below compute every operand first and then only choose
// between values, without branches, so that loops over them vectorise
// (the channel that is largest changes unpredictably from pixel to pixel).

// NumPy's floor remainder by 1, whose result has the sign of the divisor:
// x - floor(x) is the same single rounding of the same exact value as
// NumPy's fmod-then-add-1. From 2^23 on every float32 is whole (remainder
// +0); infinities and NaN give NaN.
inline float mod1(float x) {
    constexpr float kWhole = 8388608.0f;  // 2^23
    const bool small = std::fabs(x) < kWhole;
    const float xs = small ? x : 0.0f;
    const auto t = static_cast<float>(static_cast<int>(xs));
    const float below = t - 1.0f;
    const float floor = t > xs ? below : t;
    const float fraction = xs - floor;
    const float whole = x - x;
    return small ? fraction : whole;
}

// Largest and smallest channel, NaN when any channel is NaN (as NumPy's
// max and min along an axis).
inline void extremes(float r, float g, float b, float& hi, float& lo) {
    const bool nan = (r != r) | (g != g) | (b != b);
    const float h = std::max(r, std::max(g, b));
    const float l = std::min(r, std::min(g, b));
    const float not_a_number = std::numeric_limits<float>::quiet_NaN();
    hi = nan ? not_a_number : h;
    lo = nan ? not_a_number : l;
}

// Saturation of a colour in 0..1: (max - min) / max, 0 for black.
inline float saturation_of(float r, float g, float b) {
    float hi, lo;
    extremes(r, g, b, hi, lo);
    return hi > 0.0f ? (hi - lo) / hi : 0.0f;
}

// Hue, saturation and value of `n` colours (channels in separate arrays),
// the hue turned by `turn` (in turns), saturation and value scaled and
// clipped to 0..1, all in float32. The arrays are distinct (restrict), so
// the loop vectorises without aliasing checks.
inline void hsv_of(int n, const float* __restrict r, const float* __restrict g, const float* __restrict b,
                   const float* __restrict turn, const float* __restrict sat_factor,
                   const float* __restrict value_factor, float* __restrict hue, float* __restrict sat,
                   float* __restrict value) {
    for (int i = 0; i < n; ++i) {
        const float ri = r[i], gi = g[i], bi = b[i];
        float hi, lo;
        extremes(ri, gi, bi, hi, lo);
        const float delta = hi - lo;
        const float floored = std::max(delta, 1e-20f);
        const float safe = delta != delta ? delta : floored;
        // The formula of the largest channel, red tested first, then green.
        const float numerator = hi == ri ? gi - bi : (hi == gi ? bi - ri : ri - gi);
        const float ratio = numerator / safe;
        const float offset = (hi == gi ? 2.0f : 4.0f) + ratio;
        const float sixths = hi == ri ? ratio : offset;
        const float turned = sixths / 6.0f;
        hue[i] = mod1((delta > 0.0f ? turned : 0.0f) + turn[i]);
        const float saturation = delta / hi;
        sat[i] = clip((hi > 0.0f ? saturation : 0.0f) * sat_factor[i], 0.0f, 1.0f);
        value[i] = clip(hi * value_factor[i], 0.0f, 1.0f);
    }
}

// Colours of `n` (hue, saturation, value) triples, rebuilt in double
// precision into `out` (n x 3). hue lies in [0, 1] (or is NaN), so each
// shifted hue lies in [0, 2) and its remainder by 1 is one exact
// subtraction at most.
inline void rgb_of(int n, const float* __restrict hue, const float* __restrict sat,
                   const float* __restrict value, double* __restrict out) {
    static constexpr double kOffsets[3] = {0.0, 2.0 / 3.0, 1.0 / 3.0};
    for (int k = 0; k < 3; ++k) {
        const double offset = kOffsets[k];
        for (int i = 0; i < n; ++i) {
            const double shifted = static_cast<double>(hue[i]) + offset;
            const double wrapped = shifted - 1.0;
            const double at = shifted >= 1.0 ? wrapped : shifted;
            const double wave = clip(std::fabs(at * 6.0 - 3.0) - 1.0, 0.0, 1.0);
            out[3 * i + k] = static_cast<double>(value[i]) * (1.0 + (wave - 1.0) * static_cast<double>(sat[i]));
        }
    }
}

// The HSV shift a row of colours at a time: the caller fills the colours
// (in 0..1) and the three factors, `shift` writes the row's colours.
struct HsvRow {
    explicit HsvRow(int n)
        : r(n), g(n), b(n), turn(n), sat_factor(n), value_factor(n), hue(n), sat(n), value(n) {}
    std::vector<float> r, g, b;
    std::vector<float> turn, sat_factor, value_factor;
    std::vector<float> hue, sat, value;  // scratch

    void shift(int n, double* out) {
        hsv_of(n, r.data(), g.data(), b.data(), turn.data(), sat_factor.data(), value_factor.data(), hue.data(),
               sat.data(), value.data());
        rgb_of(n, hue.data(), sat.data(), value.data(), out);
    }
};

// ---------------------------------------------------------------------------
// Straight mixes of an adjusted colour into the canvas, by amount `a`. A
// pixel whose amount is 0 keeps its colour exactly, whatever the adjusted
// colour holds there.

inline void mix_linear(float* p, const float adjusted[3], float a) {
    if (a == 0.0f) return;
    for (int ch = 0; ch < 3; ++ch) p[ch] += (adjusted[ch] - p[ch]) * a;
}

// The same for an adjusted colour in double precision: the step is formed
// in double and rounded once into the canvas.
inline void mix_linear(float* p, const double adjusted[3], float a) {
    if (a == 0.0f) return;
    for (int ch = 0; ch < 3; ++ch) {
        const double base = p[ch];
        p[ch] = px::to_f32(base + (adjusted[ch] - base) * static_cast<double>(a));
    }
}

// Layered-file LUT mix of `n` pixels: from the clipped colour in display
// encoding towards the display-encoded adjusted colours (n x 3), by the
// amounts `a`, decoded back into the pixels. Every pixel's colour comes back
// clipped to 0..1 and through the round trip. `scratch` holds 4 n floats.
inline void mix_encoded(std::size_t n, float* pixels, const float* adjusted, const float* a, float* scratch,
                        const px::Transfer& tf) {
    for (std::size_t i = 0; i < n; ++i)
        for (int ch = 0; ch < 3; ++ch) scratch[4 * i + ch] = clip(pixels[4 * i + ch], 0.0f, 1.0f);
    tf.encode(scratch, n, 4);
    for (std::size_t i = 0; i < n; ++i)
        for (int ch = 0; ch < 3; ++ch) {
            const float s = scratch[4 * i + ch];
            scratch[4 * i + ch] = a[i] != 0.0f ? s + (adjusted[3 * i + ch] - s) * a[i] : s;
        }
    tf.decode(scratch, n, 4);
    for (std::size_t i = 0; i < n; ++i)
        for (int ch = 0; ch < 3; ++ch) pixels[4 * i + ch] = scratch[4 * i + ch];
}

// ---------------------------------------------------------------------------
// Per-pixel adjustment modes (the others come from outside functions)

struct Exposure {
    float scale, offset, exponent;
    void operator()(const float* p, float out[3]) const {
        for (int ch = 0; ch < 3; ++ch) out[ch] = std::pow(std::max(p[ch] * scale + offset, 0.0f), exponent);
    }
};

struct Vignette {
    float amount, midpoint, feather;
    void operator()(const float* p, float u, float v, float out[3]) const {
        const float dx = u * 2.0f - 1.0f, dy = v * 2.0f - 1.0f;
        const float r = std::sqrt(dx * dx + dy * dy);
        float edge = clip((r - midpoint) / feather, 0.0f, 1.0f);
        edge = edge * edge * (3.0f - 2.0f * edge);
        for (int ch = 0; ch < 3; ++ch)
            out[ch] = clip(clip(p[ch], 0.0f, 1.0f) * (1.0f - amount * edge), 0.0f, 1.0f);
    }
};

// Per-channel curve of 256 (or more) entries with linear interpolation,
// applied to the clipped colour. The caller skips pixels holding a value
// that is not finite.
inline void table_curve(const Table& lut, const float* p, float out[3]) {
    for (int ch = 0; ch < 3; ++ch) {
        const float x = clip(p[ch], 0.0f, 1.0f) * 255.0f;
        const int i = static_cast<int>(x);
        const int j = std::min(i + 1, 255);
        const float t = x - static_cast<float>(i);
        out[ch] = lut.at(i, ch) * (1.0f - t) + lut.at(j, ch) * t;
    }
}

// ---------------------------------------------------------------------------
// Axis blur

struct Tap {
    double offset;
    float weight;
};

// Display-encoded premultiplied copy (h x w x 4, C-contiguous) of a straight
// linear image, rows in parallel.
inline void premultiply(const Image& src, float* out, const px::Transfer& tf) {
    const auto w = static_cast<std::size_t>(src.width);
    tf.rows(static_cast<std::size_t>(src.height), qm::grain_rows(w), [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            float* o = out + 4 * r * w;
            for (int c = 0; c < src.width; ++c) src.texel(static_cast<int>(r), c, o + 4 * c);
            tf.encode(o, w, 4);
            for (std::size_t c = 0; c < w; ++c)
                for (int ch = 0; ch < 3; ++ch) o[4 * c + ch] *= o[4 * c + 3];
        }
    });
}

// Straight linear colour from accumulated premultiplied sums (h x w x 4), in
// place; alpha stays as accumulated.
inline void unpremultiply(float* acc, std::size_t height, std::size_t width, const px::Transfer& tf) {
    tf.rows(height, qm::grain_rows(width), [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            float* row = acc + 4 * r * width;
            for (std::size_t i = 0; i < width; ++i) {
                float* p = row + 4 * i;
                for (int ch = 0; ch < 3; ++ch) p[ch] = p[3] > kEmptyAlpha ? p[ch] / p[3] : 0.0f;
            }
            tf.decode(row, width, 4);
        }
    });
}

// No colour where the premultiplied alpha is at or below kEmptyAlpha, as
// decoding the sums would leave (n pixels, in place).
inline void clear_empty(float* acc, std::size_t n) {
    qm::parallel_for(n, 1 << 16, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            float* p = acc + 4 * i;
            if (!(p[3] > kEmptyAlpha)) p[0] = p[1] = p[2] = 0.0f;
        }
    });
}

// Fraction of a tap at texel position `p` (centres at whole numbers) that
// lies inside an axis of `size` texels: 1 between the first and last centre,
// falling to 0 one texel beyond; a position that is not a number lies
// outside.
inline float edge_cover(float p, int size) {
    const float cover = std::min(p + 1.0f, static_cast<float>(size) - p);
    return cover > 0.0f ? std::min(cover, 1.0f) : 0.0f;
}

struct Blur {
    const float* source;  // premultiplied, display-encoded (h x w x 4)
    int width, height;
    double du, dv;         // shift in UV per unit of tap offset
    bool box;              // box taps fade out beyond the border
    std::vector<Tap> taps;

    void texel(int y, int x, float out[4]) const {
        std::memcpy(out, source + 4 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x),
                    4 * sizeof(float));
    }
    void add(const Axis& ax, const Axis& ay, float cover, float weight, float* acc) const {
        float a[4], b[4], c[4], d[4];
        texel(ay.lo, ax.lo, a);
        texel(ay.lo, ax.hi, b);
        texel(ay.hi, ax.lo, c);
        texel(ay.hi, ax.hi, d);
        for (int ch = 0; ch < 4; ++ch) {
            float s = lerp2(a[ch], b[ch], c[ch], d[ch], ax, ay);
            if (box) s *= cover;
            acc[ch] += s * weight;
        }
    }
};

// The blur at coordinates where u depends on the column only and v on the
// row only (the canvas coordinates), for any direction: tap positions along
// each axis are found once per block of rows, blocks in parallel. `acc`
// (h x w x 4) receives the premultiplied sums.
inline void blur_separable(const Blur& B, const float* u_of_column, const float* v_of_row, float* acc) {
    const int w = B.width, h = B.height;
    constexpr int kBlock = 32;
    const std::size_t blocks = (static_cast<std::size_t>(h) + kBlock - 1) / kBlock;
    qm::parallel_for(blocks, 1, [&](std::size_t first_block, std::size_t last_block) {
        std::vector<Axis> xs(static_cast<std::size_t>(w));
        std::vector<float> xcover(static_cast<std::size_t>(w), 1.0f);
        for (std::size_t block = first_block; block < last_block; ++block) {
            const int r0 = static_cast<int>(block) * kBlock, r1 = std::min(h, r0 + kBlock);
            std::fill(acc + 4 * static_cast<std::size_t>(r0) * static_cast<std::size_t>(w),
                      acc + 4 * static_cast<std::size_t>(r1) * static_cast<std::size_t>(w), 0.0f);
            for (const Tap& tap : B.taps) {
                const float dx = px::to_f32(B.du * tap.offset), dy = px::to_f32(B.dv * tap.offset);
                for (int c = 0; c < w; ++c) {
                    const float x = u_of_column[c] + dx;
                    xs[static_cast<std::size_t>(c)] = axis_of(x, w);
                    if (B.box) xcover[static_cast<std::size_t>(c)] = edge_cover(x * static_cast<float>(w) - 0.5f, w);
                }
                for (int r = r0; r < r1; ++r) {
                    const float y = v_of_row[r] + dy;
                    const Axis ay = axis_of(y, h);
                    const float ycover = B.box ? edge_cover(y * static_cast<float>(h) - 0.5f, h) : 1.0f;
                    float* row = acc + 4 * static_cast<std::size_t>(r) * static_cast<std::size_t>(w);
                    for (int c = 0; c < w; ++c)
                        B.add(xs[static_cast<std::size_t>(c)], ay, xcover[static_cast<std::size_t>(c)] * ycover,
                              tap.weight, row + 4 * c);
                }
            }
        }
    });
}

// ---------------------------------------------------------------------------
// The axis blur along a row or a column of the canvas coordinates.
//
// With a direction along one axis, every tap of an output pixel lies on its
// own row (or column), so the blur is a one-dimensional weighting of that
// line: the weights of each output position are gathered once from the
// taps, with the same positions, bilinear fractions and edge cover the taps
// give, and applied to all lines. Evenly spaced box taps one texel apart are
// summed by running sums instead (cost independent of the radius): taps
// beyond the edge fade out exactly as zero texels past it would, so the
// line counts as zero outside.

// Weights of the texels [first[o], first[o] + span) for each output
// position o along one axis.
struct AxisWeights {
    int span = 1;
    std::vector<int> first;
    std::vector<float> weight;  // positions x span
};

// The weights of positions at coordinates `coord` (UV, `count` of them) on an
// axis of `size` texels, for taps shifted by `d` per unit of offset.
inline AxisWeights axis_weights(const float* coord, int count, int size, double d, const std::vector<Tap>& taps,
                                bool box) {
    AxisWeights K;
    K.first.assign(static_cast<std::size_t>(count), 0);
    std::vector<float> shift(taps.size());
    for (std::size_t k = 0; k < taps.size(); ++k) shift[k] = px::to_f32(d * taps[k].offset);
    std::vector<int> last(static_cast<std::size_t>(count), 0);
    for (int o = 0; o < count; ++o) {
        int lo = size, hi = 0;
        for (std::size_t k = 0; k < taps.size(); ++k) {
            const Axis a = axis_of(coord[o] + shift[k], size);
            lo = std::min(lo, a.lo);
            hi = std::max(hi, a.hi);
        }
        K.first[static_cast<std::size_t>(o)] = std::min(lo, hi);
        last[static_cast<std::size_t>(o)] = hi;
        K.span = std::max(K.span, hi - std::min(lo, hi) + 1);
    }
    // Every position reads `span` texels inside the axis.
    for (int& first : K.first) first = std::min(first, size - K.span);
    K.weight.assign(static_cast<std::size_t>(count) * static_cast<std::size_t>(K.span), 0.0f);
    for (int o = 0; o < count; ++o) {
        float* k_o = K.weight.data() + static_cast<std::size_t>(o) * static_cast<std::size_t>(K.span);
        const int first = K.first[static_cast<std::size_t>(o)];
        for (std::size_t k = 0; k < taps.size(); ++k) {
            const float x = coord[o] + shift[k];
            const Axis a = axis_of(x, size);
            float weight = taps[k].weight;
            if (box) weight = edge_cover(x * static_cast<float>(size) - 0.5f, size) * weight;
            k_o[a.lo - first] += weight * (1.0f - a.t);
            k_o[a.hi - first] += weight * a.t;
        }
    }
    return K;
}

// Evenly spaced box taps one texel apart: output o sums `taps` texels from
// the (possibly fractional) position start[o], each `weight`.
struct BoxRun {
    bool active = false;
    std::size_t taps = 0;
    float weight = 0.0f;
    std::vector<long long> first;  // floor of the start
    std::vector<double> fraction;   // start - first
};

// Box taps of one texel's spacing along an axis, if the taps are that.
inline BoxRun box_run(const float* coord, int count, int size, double d, const std::vector<Tap>& taps, bool box) {
    BoxRun run;
    if (!box || taps.size() < 2) return run;
    const double spacing = d * static_cast<double>(size) * (taps[1].offset - taps[0].offset);
    if (!(std::fabs(std::fabs(spacing) - 1.0) <= 1e-9)) return run;
    const double near = std::min(taps.front().offset, taps.back().offset) * d * static_cast<double>(size);
    const double far = std::max(taps.front().offset, taps.back().offset) * d * static_cast<double>(size);
    const double lowest = std::min(near, far);
    if (!std::isfinite(lowest) || std::fabs(lowest) > 1e9) return run;
    run.active = true;
    run.taps = taps.size();
    run.weight = taps.front().weight;
    run.first.resize(static_cast<std::size_t>(count));
    run.fraction.resize(static_cast<std::size_t>(count));
    for (int o = 0; o < count; ++o) {
        const double start = static_cast<double>(coord[o]) * size - 0.5 + lowest;
        const double whole = std::floor(start);
        run.first[static_cast<std::size_t>(o)] = static_cast<long long>(whole);
        run.fraction[static_cast<std::size_t>(o)] = start - whole;
    }
    return run;
}

// Running sums of a line of `n` texels (4 channels, `stride` floats apart):
// sums[4 m + ch] is the sum of the first m texels, in double.
inline bool running_sums(const float* line, std::size_t n, std::size_t stride, double* sums) {
    double total[4] = {0, 0, 0, 0};
    bool finite = true;
    for (int ch = 0; ch < 4; ++ch) sums[ch] = 0.0;
    for (std::size_t m = 0; m < n; ++m) {
        const float* p = line + m * stride;
        for (int ch = 0; ch < 4; ++ch) {
            finite = finite && std::isfinite(p[ch]);
            total[ch] += p[ch];
            sums[4 * (m + 1) + ch] = total[ch];
        }
    }
    return finite;
}

// One output of a box run from the running sums of a line of `n` texels.
inline void run_value(const BoxRun& run, std::size_t o, const double* sums, std::size_t n, float* out) {
    const auto at = [&](long long j) {
        return sums + 4 * static_cast<std::size_t>(std::clamp<long long>(j, 0, static_cast<long long>(n)));
    };
    const long long a = run.first[o];
    const auto k = static_cast<long long>(run.taps);
    const double t = run.fraction[o];
    const double* s0 = at(a);
    const double* s1 = at(a + 1);
    const double* e0 = at(a + k);
    const double* e1 = at(a + k + 1);
    for (int ch = 0; ch < 4; ++ch) {
        const double sum = (1.0 - t) * (e0[ch] - s0[ch]) + t * (e1[ch] - s1[ch]);
        out[ch] = px::to_f32(sum * static_cast<double>(run.weight));
    }
}

// The cross axis of an axis blur: each line is the bilinear mix of two rows
// (or columns) of the source, times the edge cover of a box tap.
struct CrossAxis {
    std::vector<Axis> axes;
    std::vector<float> cover;
};

inline CrossAxis cross_axis(const float* coord, int count, int size, bool box) {
    CrossAxis x;
    x.axes.resize(static_cast<std::size_t>(count));
    x.cover.assign(static_cast<std::size_t>(count), 1.0f);
    for (int i = 0; i < count; ++i) {
        const float c = coord[i] + 0.0f;
        x.axes[static_cast<std::size_t>(i)] = axis_of(c, size);
        if (box) x.cover[static_cast<std::size_t>(i)] = edge_cover(c * static_cast<float>(size) - 0.5f, size);
    }
    return x;
}

// The blur along rows (direction (du, 0)) of the premultiplied source `P`
// (h x w x 4) at the canvas coordinates: `acc` receives the sums.
inline void blur_along_rows(const float* P, int w, int h, const float* u_of_column, const float* v_of_row, double du,
                            const std::vector<Tap>& taps, bool box, float* acc) {
    const AxisWeights K = axis_weights(u_of_column, w, w, du, taps, box);
    const BoxRun run = box_run(u_of_column, w, w, du, taps, box);
    const CrossAxis rows = cross_axis(v_of_row, h, h, box);
    const auto W = static_cast<std::size_t>(w);
    const auto span = static_cast<std::size_t>(K.span);
    qm::parallel_for(static_cast<std::size_t>(h), qm::grain_rows(W), [&](std::size_t first, std::size_t last) {
        std::vector<float> line(4 * W);
        std::vector<double> sums(run.active ? 4 * (W + 1) : 0);
        for (std::size_t r = first; r < last; ++r) {
            const Axis& ay = rows.axes[r];
            const float cover = rows.cover[r];
            const float* lo = P + 4 * static_cast<std::size_t>(ay.lo) * W;
            const float* hi = P + 4 * static_cast<std::size_t>(ay.hi) * W;
            for (std::size_t i = 0; i < 4 * W; ++i) line[i] = (lo[i] * (1.0f - ay.t) + hi[i] * ay.t) * cover;
            float* out = acc + 4 * r * W;
            if (run.active && running_sums(line.data(), W, 4, sums.data())) {
                for (std::size_t o = 0; o < W; ++o) run_value(run, o, sums.data(), W, out + 4 * o);
                continue;
            }
            for (std::size_t o = 0; o < W; ++o) {
                const float* k = K.weight.data() + o * span;
                const float* src = line.data() + 4 * static_cast<std::size_t>(K.first[o]);
                float sum[4] = {0, 0, 0, 0};
                for (std::size_t j = 0; j < span; ++j)
                    for (int ch = 0; ch < 4; ++ch) sum[ch] += k[j] * src[4 * j + ch];
                std::memcpy(out + 4 * o, sum, sizeof sum);
            }
        }
    });
}

// The blur along columns (direction (0, dv)), in blocks of columns: each
// block's lines are gathered once (mixed across columns), then weighted.
inline void blur_along_columns(const float* P, int w, int h, const float* u_of_column, const float* v_of_row,
                               double dv, const std::vector<Tap>& taps, bool box, float* acc) {
    const AxisWeights K = axis_weights(v_of_row, h, h, dv, taps, box);
    const BoxRun run = box_run(v_of_row, h, h, dv, taps, box);
    const CrossAxis cols = cross_axis(u_of_column, w, w, box);
    const auto W = static_cast<std::size_t>(w), H = static_cast<std::size_t>(h);
    const auto span = static_cast<std::size_t>(K.span);
    constexpr std::size_t kBlock = 32;  // columns a block
    const std::size_t blocks = (W + kBlock - 1) / kBlock;
    qm::parallel_for(blocks, 1, [&](std::size_t first_block, std::size_t last_block) {
        std::vector<float> lines(4 * kBlock * H);
        std::vector<double> sums(run.active ? 4 * (H + 1) : 0);
        for (std::size_t block = first_block; block < last_block; ++block) {
            const std::size_t c0 = block * kBlock, n = std::min(kBlock, W - c0), stride = 4 * n;
            for (std::size_t r = 0; r < H; ++r) {
                const float* row = P + 4 * r * W;
                float* g = lines.data() + r * stride;
                for (std::size_t c = 0; c < n; ++c) {
                    const Axis& ax = cols.axes[c0 + c];
                    const float cover = cols.cover[c0 + c];
                    for (int ch = 0; ch < 4; ++ch)
                        g[4 * c + ch] = (row[4 * static_cast<std::size_t>(ax.lo) + ch] * (1.0f - ax.t) +
                                         row[4 * static_cast<std::size_t>(ax.hi) + ch] * ax.t) * cover;
                }
            }
            // Running sums column by column where the taps allow and the
            // column is finite; the weights otherwise.
            std::vector<bool> summed(n, false);
            if (run.active)
                for (std::size_t c = 0; c < n; ++c) {
                    if (!running_sums(lines.data() + 4 * c, H, stride, sums.data())) continue;
                    summed[c] = true;
                    for (std::size_t r = 0; r < H; ++r) run_value(run, r, sums.data(), H, acc + 4 * (r * W + c0 + c));
                }
            std::vector<float> sum(stride);
            for (std::size_t r = 0; r < H; ++r) {
                if (run.active && std::all_of(summed.begin(), summed.end(), [](bool b) { return b; })) break;
                std::fill(sum.begin(), sum.end(), 0.0f);
                const float* k = K.weight.data() + r * span;
                const float* src = lines.data() + static_cast<std::size_t>(K.first[r]) * stride;
                for (std::size_t j = 0; j < span; ++j)
                    for (std::size_t i = 0; i < stride; ++i) sum[i] += k[j] * src[j * stride + i];
                for (std::size_t c = 0; c < n; ++c)
                    if (!summed[c]) std::memcpy(acc + 4 * (r * W + c0 + c), sum.data() + 4 * c, 4 * sizeof(float));
            }
        }
    });
}

// A tap's shift in the coordinates' precision (float32 overflows to an
// infinity instead of being left to the conversion).
template <class T>
inline T shift_of(double value) {
    if constexpr (sizeof(T) == sizeof(float)) return px::to_f32(value);
    else return static_cast<T>(value);
}

// The blur at arbitrary coordinates, one pixel at a time.
template <class T>
void blur_points(const Blur& B, const T* u, const T* v, float* acc) {
    const std::size_t count = static_cast<std::size_t>(B.width) * static_cast<std::size_t>(B.height);
    qm::parallel_for(count, 4096, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            float* a = acc + 4 * i;
            a[0] = a[1] = a[2] = a[3] = 0.0f;
            for (const Tap& tap : B.taps) {
                const T x = u[i] + shift_of<T>(B.du * tap.offset);
                const T y = v[i] + shift_of<T>(B.dv * tap.offset);
                float cover = 1.0f;
                if (B.box) {
                    const float fx = static_cast<float>(x * static_cast<T>(B.width) - static_cast<T>(0.5));
                    const float fy = static_cast<float>(y * static_cast<T>(B.height) - static_cast<T>(0.5));
                    cover = edge_cover(fx, B.width) * edge_cover(fy, B.height);
                }
                B.add(axis_of(x, B.width), axis_of(y, B.height), cover, tap.weight, a);
            }
        }
    });
}

// ---------------------------------------------------------------------------
// End of an evaluation: alpha clipped to [0, 1] (NaN stays), colour as is.

inline void clip_alpha(const Canvas& cv) {
    const std::size_t n = cv.count();
    qm::parallel_for(n, 1 << 16, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            float& a = cv.data[4 * i + 3];
            a = clip(a, 0.0f, 1.0f);
        }
    });
}

}  // namespace qm::comp
