// Pixel loops here only choose between values they have computed; GCC
// vectorises such loops once it may assume that floating-point operations do
// not trap (its default assumes they might; results are the same either
// way). It must come before any include, so that every function of the file
// is compiled alike and inlines into the others.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-trapping-math")
#endif
// quillmere2.cpu.compositor: draw lists evaluated on pixel arrays, the same
// draw records the GPU compositor runs. This file holds the module set-up,
// the boundary checks shared by the module's functions and the canvas
// helpers (`base_canvas`, `_sample`, `_coords`, `_mask`, `_clip`, `_hsv`,
// `_blur_axis`); the draw walk is in evaluate.cpp, the document entry points
// in document.cpp.
#include "compositor_glue.hpp"
#include "qm_module.hpp"
#include "qm_transfer.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace qm::comp {

using namespace pybind11::literals;

// ---------------------------------------------------------------------------
// Boundary checks

HeldImage image_of(py::handle obj, const std::string& what, int min_channels, int max_channels) {
    // The checks run from shape to element type, and the number of axes is tested first so that
    // `a.shape(2)` is read only on an array that has three.
    qm::Array a = qm::array_of(obj, what);
    // The text names the minimum alone when the two limits differ: limits of 4 and 4 read "4",
    // limits of 4 and a larger maximum read "4 or more".
    const std::string channels = min_channels == max_channels
                                     ? std::to_string(min_channels)
                                     : std::to_string(min_channels) + " or more";
    if (a.ndim() != 3 || a.shape(2) < static_cast<std::size_t>(min_channels) ||
        a.shape(2) > static_cast<std::size_t>(max_channels))
        throw py::value_error(what + " needs pixels of shape (height, width, " + channels +
                              "), not an array of shape " + qm::shape_text(a.info.shape));
    if (a.shape(0) == 0 || a.shape(1) == 0)
        throw py::value_error(what + " needs at least one pixel, not an array of shape " +
                              qm::shape_text(a.info.shape));
    // The sides are bounded here, before they are narrowed to int for the view.
    if (a.shape(0) > kMaxTextureSide || a.shape(1) > kMaxTextureSide)
        throw py::value_error(what + " is too large: an array of shape " + qm::shape_text(a.info.shape));
    if (!a.type)
        throw py::value_error(what + " needs pixels of real numbers, not elements of format '" + a.info.format +
                              "'");
    // The view holds bare pointers into `a`, so owner, buffer and view travel together in the
    // HeldImage; the view must not be used after it is gone. For float32 input the owner is the
    // caller's own object and its pixels are read in place, so later writes to them show through
    // the view.
    py::object owner = py::reinterpret_borrow<py::object>(obj);
    if (!a.is_float32()) {
        // Other element types are converted into a new float32 array. Both `owner` and `a` have to
        // be replaced, because the pointer and strides below must describe the converted pixels.
        owner = numpy().attr("ascontiguousarray")(obj, "dtype"_a = "float32");
        a = qm::array_of(owner, what);
    }
    Image view;
    view.data = a.data();
    // The strides come from the buffer rather than from width and channels, so rows that do not
    // follow each other directly in memory can still be read without a copy.
    view.row = a.stride(0);
    view.col = a.stride(1);
    view.chan = a.stride(2);
    view.height = static_cast<int>(a.shape(0));
    view.width = static_cast<int>(a.shape(1));
    view.channels = static_cast<int>(a.shape(2));
    return HeldImage{std::move(owner), std::move(a), view};
}

namespace {

// NumPy's kind letter of an array's element type.
std::string kind_of(py::handle array) { return py::str(array.attr("dtype").attr("kind")); }

// Booleans, signed and unsigned integers and floats pass; complex numbers, strings and Python
// objects have other kind letters and are refused.
bool real_kind(const std::string& kind) { return kind == "b" || kind == "i" || kind == "u" || kind == "f"; }

py::tuple shape_tuple(std::initializer_list<long long> dims) {
    py::tuple t(dims.size());
    std::size_t i = 0;
    for (long long d : dims) t[i++] = py::int_(d);
    return t;
}

// `numpy.broadcast_to(array, shape)`, with a sentence naming `what` when the
// array does not fit.
py::object broadcast(py::handle array, py::tuple shape, const std::string& what) {
    try {
        return numpy().attr("broadcast_to")(array, shape);
    } catch (py::error_already_set& e) {
        // Only the ValueError of a shape mismatch is reworded; an error of another type, such as a
        // failed allocation, goes on unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        throw py::value_error(what + " of shape " + std::string(py::str(array.attr("shape"))) +
                              " does not fit the shape " + std::string(py::str(shape)));
    }
}

}  // namespace

// Turns an array-like result into a float32 image of exactly height x width x channels.
// Broadcasting lets smaller results stand for a full image: shape (4,) gives one colour to all
// pixels, and (height, width, 1) repeats one value over the channels.
HeldImage result_image(py::handle result, const std::string& what, int height, int width, int channels,
                       py::handle canvas) {
    py::object np = numpy();
    py::object array = np.attr("asarray")(result);
    if (!real_kind(kind_of(array)))
        throw py::value_error(what + " must be an array of real numbers, not of " +
                              std::string(py::str(array.attr("dtype"))));
    array = broadcast(array, shape_tuple({height, width, channels}), what);
    // A result that is a view of the canvas would change when the canvas is written, so it is
    // copied first. The test compares memory bounds only and may report an overlap where there is
    // none; that costs one extra copy and does not alter the values.
    if (qm::truthy(np.attr("may_share_memory")(array, canvas)))
        array = np.attr("array")(array, "dtype"_a = "float32");
    return image_of(array, what, channels, channels);
}

// Accepts one number for the whole plane or an array that broadcasts to height x width. `neutral`
// is stored in the view for both forms and is also handed to the conversion of a single number.
HeldPlane plane_of(py::handle obj, const std::string& what, int height, int width, float neutral) {
    py::object np = numpy();
    py::object array = np.attr("asarray")(obj);
    HeldPlane plane;
    plane.view.neutral = neutral;
    // An empty shape means a Python number or a zero-dimensional array. It is kept as a number,
    // with no buffer and no owner, so the plane takes no memory per pixel.
    if (py::len(array.attr("shape")) == 0) {
        plane.view.number = parameter_f32(obj, what, neutral);
        return plane;
    }
    if (!real_kind(kind_of(array)))
        throw py::value_error(what + " must be a number or an array of real numbers");
    // Shape (width,) repeats one row downwards, and (height, 1) spreads each row's value across
    // that row.
    array = broadcast(array, shape_tuple({height, width}), what);
    // A float32 array stays the broadcast view, whose repeated axes have a stride of 0; readers
    // must therefore step by the strides below and not assume packed rows. A float32 array in
    // foreign byte order compares unequal and is converted here too.
    if (!qm::equal(array.attr("dtype"), np.attr("dtype")("float32")))
        array = array.attr("astype")("float32");
    // The buffer is requested before `array` is moved into the owner, since the move leaves
    // `array` empty.
    plane.buffer = qm::array_of(array, what);
    plane.owner = std::move(array);
    plane.view.data = plane.buffer.data();
    plane.view.row = plane.buffer.stride(0);
    plane.view.col = plane.buffer.stride(1);
    return plane;
}

// Brings u and v to one element type and one packed layout, so that the kernels can walk both with
// a single flat index from 0 to `count`. The Coords owns the arrays its pointers refer to.
Coords coords_of(py::handle u, py::handle v, const std::string& what) {
    py::object np = numpy();
    py::object ua = np.attr("asarray")(u), va = np.attr("asarray")(v);
    if (!real_kind(kind_of(ua)) || !real_kind(kind_of(va)))
        throw py::value_error(what + " needs coordinates of real numbers");
    // u and v are not broadcast against each other: shapes (5, 1) and (1, 7) are refused although
    // NumPy could combine them.
    if (!qm::equal(ua.attr("shape"), va.attr("shape")))
        throw py::value_error(what + " needs u and v of one shape, not " + std::string(py::str(ua.attr("shape"))) +
                              " and " + std::string(py::str(va.attr("shape"))));
    Coords c;
    // The type of u alone decides the precision. With float32 u, v is converted to float32 as
    // well; with another type, integers included, both become float64.
    c.single = qm::equal(ua.attr("dtype"), np.attr("dtype")("float32"));
    const char* dtype = c.single ? "float32" : "float64";
    // The kernels read the coordinates through typed pointers: an array at
    // an address that is no multiple of its element size (a view at a byte
    // offset) is read through an aligned copy.
    auto packed = [&](const py::object& given, py::object& owner, qm::Array& buffer) {
        // C order makes the elements contiguous with the last axis fastest, which is what flat
        // indexing relies on. An array that already has the type and the order is used as it is,
        // so alignment still has to be checked.
        owner = np.attr("asarray")(given, "dtype"_a = dtype, "order"_a = "C");
        buffer = qm::array_of(owner, what);
        if (buffer.aligned()) return;
        owner = np.attr("array")(owner, "dtype"_a = dtype, "order"_a = "C", "copy"_a = true);
        buffer = qm::array_of(owner, what);
    };
    packed(ua, c.u_owner, c.u_buffer);
    packed(va, c.v_owner, c.v_buffer);
    // u and v have equal shapes by now, so u's shape and count describe both, and also the output
    // arrays made from them.
    c.shape = c.u_buffer.info.shape;
    c.count = c.u_buffer.count();
    return c;
}

// Reads the two rows of an affine map. There must be exactly two rows; from each of them the
// entries 0, 1 and 2 are read by index, so a shorter row fails in the lookup.
Rows rows_of(py::handle rows, const std::string& what) {
    std::vector<py::object> pair = qm::unpack_exactly(rows, 2);
    float n[2][3];
    for (int r = 0; r < 2; ++r)
        for (int i = 0; i < 3; ++i) {
            py::object item = pair[static_cast<std::size_t>(r)][py::int_(i)];
            n[r][i] = number_f32(item, what);
        }
    Rows out;
    out.a0 = n[0][0], out.a1 = n[0][1], out.a2 = n[0][2];
    out.b0 = n[1][0], out.b1 = n[1][1], out.b2 = n[1][2];
    return out;
}

// Without a clip texture the default, inactive Clip is returned and the other clip attributes are
// not read, so the record need not have usable values there. `hold` takes the images that the clip
// reads and must live at least as long as the returned Clip.
Clip clip_of(py::handle record, Holder& hold) {
    Clip clip;
    py::object tex = record.attr("clip_tex");
    if (tex.is_none()) return clip;
    clip.active = true;
    clip.tex = hold_image(hold, tex, "A record's clip_tex", 4);
    clip.rows = rows_of(record.attr("clip_rows"), "clip_rows");
    clip.opacity = opacity_f32(record.attr("clip_opacity"), "clip_opacity");
    read_mask(record, "clip_mask_tex", "clip_invert_mask", hold, clip);
    return clip;
}

// ---------------------------------------------------------------------------
// Axis blur

namespace {

// The canvas diagonal in pixels: the most taps one blur takes.
int diagonal(int width, int height) {
    // Rounded up, so the diagonal is not cut short: 300 x 400 gives 500, and 100 x 100 gives 142
    // from 141.42.
    return static_cast<int>(std::ceil(std::hypot(static_cast<double>(width), static_cast<double>(height))));
}

// Taps of a blur of `radius` (finite, at least 0.001) over an image of
// width x height, at most one per pixel of the diagonal on each side: box
// taps spread the same number wider, Gaussian weights beyond the diagonal
// join the outermost tap (which reads the same clamped edge pixels).
std::vector<Tap> taps_of(py::handle radius_obj, double radius, bool gaussian, int width, int height) {
    const int diag = diagonal(width, height);
    std::vector<Tap> taps;
    if (gaussian) {
        // The kernel comes from a Python function, called with the caller's own radius object, so
        // `taps_of` needs the GIL. Its callers therefore collect the taps before they release it.
        py::object weights = qm::import_name("quillmere2.gpu.filters", "gaussian_kernel")(radius_obj);
        // The middle weight gets offset 0: seven weights have their middle at index 3 and cover
        // the offsets -3 to 3.
        const auto middle = static_cast<long long>(py::len(weights) / 2);
        std::vector<std::pair<long long, double>> folded;
        long long i = 0;
        for (py::handle item : py::iter(weights)) {
            // With seven weights and a diagonal of 2, the offsets become -2, -2, -1, 0, 1, 2, 2.
            // They never decrease, so equal offsets are neighbours and comparing with the last
            // folded entry is enough to merge them; five taps remain.
            const long long offset = std::clamp(i++ - middle, static_cast<long long>(-diag),
                                                static_cast<long long>(diag));
            // A weight that is not finite counts as 0: it cannot reach the blur.
            const double given = qm::real_number(item, "A Gaussian kernel weight");
            // The test is made on the value as a float, so a finite double beyond the float range
            // also counts as 0. The sum itself is kept in double and narrowed once, after folding.
            const double weight = std::isfinite(px::to_f32(given)) ? given : 0.0;
            if (!folded.empty() && folded.back().first == offset)
                folded.back().second += weight;
            else
                folded.emplace_back(offset, weight);
        }
        for (const auto& [offset, weight] : folded) taps.push_back({static_cast<double>(offset), px::to_f32(weight)});
        return taps;
    }
    // The box reaches from -radius to +radius with both ends included. A radius of 1.5 gives a
    // distance of 3, three steps and four taps at -1.5, -0.5, 0.5 and 1.5, each weighing 0.25.
    const double distance = 2.0 * radius;
    const double whole = std::ceil(distance);
    // The limit is compared in double before the cast, because a huge radius would not fit an int.
    // At least one step is kept, as the loop below divides by `steps`. A radius of 1000 with a
    // diagonal of 500 takes 501 taps, 4 pixels apart.
    const int steps = std::max(1, whole > diag ? diag : static_cast<int>(whole));
    const float weight = px::to_f32(1.0 / (steps + 1));
    for (int i = 0; i <= steps; ++i)
        taps.push_back({(static_cast<double>(i) / steps - 0.5) * distance, weight});
    return taps;
}

// Whether u depends on the column only and v on the row only.
bool separable(const float* u, const float* v, int width, int height) {
    // Row 0 of u and column 0 of v serve as the reference, and comparison is exact. Written as a
    // negated equality, the test also fails for NaN, which equals nothing, not even itself; such
    // coordinates take the point-by-point path in `blur_axis`.
    for (int r = 0; r < height; ++r) {
        const float* ur = u + static_cast<std::size_t>(r) * width;
        const float* vr = v + static_cast<std::size_t>(r) * width;
        for (int c = 0; c < width; ++c)
            if (!(ur[c] == u[c]) || !(vr[c] == vr[0])) return false;
    }
    return true;
}

// Writes four floats per pixel, packed row after row, whatever strides the source has.
void copy_texels(const Image& src, float* out) {
    for (int r = 0; r < src.height; ++r)
        for (int c = 0; c < src.width; ++c)
            src.texel(r, c, out + 4 * (static_cast<std::size_t>(r) * static_cast<std::size_t>(src.width) + c));
}

}  // namespace

// The blur of the premultiplied image `P` at coordinates where u depends on
// the column only and v on the row only: along a row or a column by the
// axis weights or running sums, in any other direction tap by tap.
void blur_premultiplied(const float* P, int w, int h, const float* us, const float* vs, double du, double dv,
                        std::vector<Tap> taps, bool box, float* acc) {
    // The comparisons are exact: a direction with a tiny second component takes the general path.
    // A direction of (0, 0) takes this first branch.
    if (dv == 0.0) {
        blur_along_rows(P, w, h, us, vs, du, taps, box, acc);
    } else if (du == 0.0) {
        blur_along_columns(P, w, h, us, vs, dv, taps, box, acc);
    } else {
        // The taps are moved only here; the two axis branches above read them in place.
        const Blur blur{P, w, h, du, dv, box, std::move(taps)};
        blur_separable(blur, us, vs, acc);
    }
}

// Blurs a whole image along one direction, sampled at its own pixel centres: premultiply with
// `tf`, blur, then undo the premultiplication in place. The result is a packed array of four
// floats per pixel.
Floats blur_canvas(const Image& source, py::handle radius, double du, double dv, bool gaussian,
                               const px::Transfer& tf) {
    const double r = qm::real_number(radius, "The blur radius");
    const std::size_t n = static_cast<std::size_t>(source.width) * static_cast<std::size_t>(source.height);
    Floats out(4 * n);
    // A radius that is NaN, infinite or below 0.001 means no blur. The pixels are then copied
    // without the round trip through premultiplication and colour conversion, which could change
    // them slightly.
    if (!std::isfinite(r) || r < 0.001) {
        py::gil_scoped_release unlocked;
        copy_texels(source, out.data());
        return out;
    }
    // This has to come before the guard below, because the Gaussian weights are fetched through
    // Python.
    std::vector<Tap> taps = taps_of(radius, r, gaussian, source.width, source.height);
    {
        const qm::UnlockedFor unlocked(tf);
        const int w = source.width, h = source.height;
        Floats prem(4 * n);
        premultiply(source, prem.data(), tf);
        std::vector<float> us(static_cast<std::size_t>(w)), vs(static_cast<std::size_t>(h));
        // On the image's own grid u changes with the column only and v with the row only, so one
        // value per column and one per row replace a full coordinate grid.
        for (int c = 0; c < w; ++c) us[static_cast<std::size_t>(c)] = centre(c, w);
        for (int row = 0; row < h; ++row) vs[static_cast<std::size_t>(row)] = centre(row, h);
        // The flag is inverted on purpose: the callee asks whether the taps are a box, while this
        // function is told whether they are Gaussian.
        blur_premultiplied(prem.data(), w, h, us.data(), vs.data(), du, dv, std::move(taps), !gaussian, out.data());
        unpremultiply(out.data(), static_cast<std::size_t>(h), static_cast<std::size_t>(w), tf);
    }
    return out;
}

// Runs several directional blurs one after the other and returns two images, both left
// premultiplied: `own`, the source before blurring, and `blurred`, the output of the last pass.
// Staying premultiplied between the passes avoids a decode and encode for each of them.
EncodedBlur blur_encoded(const Image& source, py::handle radius, const std::vector<std::array<double, 2>>& passes,
                         bool gaussian) {
    const double r = qm::real_number(radius, "The blur radius");
    const int w = source.width, h = source.height;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    // The same limits as in `blur_canvas`: outside them no taps are requested and `blurred`
    // becomes a plain copy of `own`.
    const bool blurs = std::isfinite(r) && r >= 0.001;
    // The taps of every pass, asked with the GIL held as each pass would.
    std::vector<std::vector<Tap>> taps;
    if (blurs)
        for (std::size_t i = 0; i < passes.size(); ++i) taps.push_back(taps_of(radius, r, gaussian, w, h));
    EncodedBlur out;
    out.own = Floats(4 * n);
    out.blurred = Floats(4 * n);
    // Between two passes, the one before writes here.
    Floats from(blurs && passes.size() > 1 ? 4 * n : 0);
    py::gil_scoped_release unlocked;
    // A default-constructed transfer is used here, in contrast to `blur_canvas`, where the caller
    // supplies one.
    const px::Transfer builtin;
    premultiply(source, out.own.data(), builtin);
    if (!blurs) {
        std::copy(out.own.data(), out.own.data() + 4 * n, out.blurred.data());
        return out;
    }
    std::vector<float> us(static_cast<std::size_t>(w)), vs(static_cast<std::size_t>(h));
    for (int c = 0; c < w; ++c) us[static_cast<std::size_t>(c)] = centre(c, w);
    for (int row = 0; row < h; ++row) vs[static_cast<std::size_t>(row)] = centre(row, h);
    // A radius that blurs with an empty list of passes yields zeros, not a copy of the source; the
    // copy belongs to the radius that does not blur.
    if (passes.empty()) std::fill(out.blurred.data(), out.blurred.data() + 4 * n, 0.0f);
    for (std::size_t i = 0; i < passes.size(); ++i) {
        // The swap makes the previous output the input of this pass and frees the other buffer for
        // writing, so two buffers serve any number of passes and the last result ends up in
        // `out.blurred`. With three passes the data goes own to blurred, then twice through `from`
        // to blurred.
        if (i > 0) {
            // Decoding between the passes would leave no colour where the
            // alpha is at or below kEmptyAlpha.
            std::swap(from, out.blurred);
            clear_empty(from.data(), n);
        }
        // The first pass reads `own` directly and later ones read `from`, so `own` stays intact
        // for the caller. Each pass has its own tap list because the list is moved away here.
        blur_premultiplied(i == 0 ? out.own.data() : from.data(), w, h, us.data(), vs.data(), passes[i][0],
                           passes[i][1], std::move(taps[i]), !gaussian, out.blurred.data());
    }
    return out;
}

namespace {

// Blurs the source at given coordinates, by the row and column kernels when the coordinates form a
// regular float32 grid and point by point otherwise. When the radius means no blur, it returns
// before u, v and the direction are looked at, so they are not checked in that case.
py::object blur_axis(py::object source, py::object u, py::object v, py::object radius, py::object direction,
                     py::object gaussian) {
    HeldImage src = image_of(source, "_blur_axis source", 4, 4);
    const double r = qm::real_number(radius, "_blur_axis radius");
    py::object np = numpy();
    // The type is taken from the caller's array, since `src` may already be a float32 conversion;
    // the result is cast back to it at the end.
    py::object dtype = np.attr("asarray")(source).attr("dtype");
    // No blur: an exact copy, without any colour conversion.
    if (!std::isfinite(r) || r < 0.001) return np.attr("array")(source, "copy"_a = true);

    const int w = src.view.width, h = src.view.height;
    Coords at = coords_of(u, v, "_blur_axis");
    // The loops below index the coordinates as h rows of w and write h x w pixels, so another
    // shape with the same number of elements would not do.
    if (at.shape != std::vector<py::ssize_t>{h, w})
        throw py::value_error("_blur_axis needs u and v of the source's shape (" + std::to_string(h) + ", " +
                              std::to_string(w) + ")");
    const bool box = !qm::truthy(gaussian);
    std::vector<Tap> taps = taps_of(radius, r, !box, w, h);
    const double du = qm::real_number(direction[py::int_(0)], "_blur_axis direction");
    const double dv = qm::real_number(direction[py::int_(1)], "_blur_axis direction");
    // The conversions are looked up on the module at each call, so a function rebound there takes
    // effect at the next blur.
    const qm::ColourTransfer transfer(qm::global("to_srgb"), qm::global("to_linear"));
    const px::Transfer& tf = transfer.transfer();

    py::object result = new_f32({h, w, 4});
    // The pointer is taken while the GIL is still held; the block below works on raw memory.
    float* acc = qm::data_of(result);
    {
        const qm::UnlockedFor unlocked(tf);
        const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
        Floats prem(4 * n);
        premultiply(src.view, prem.data(), tf);
        // Double coordinates take the general path even on a regular grid, because the row and
        // column kernels take float coordinates.
        if (at.single && separable(at.uf(), at.vf(), w, h)) {
            std::vector<float> vs(static_cast<std::size_t>(h));
            // The first entry of each row stands for the whole row: with w = 3, row 2 reads v[6].
            // For u, the first w entries of the array already are the column values and are passed
            // as they are.
            for (int row = 0; row < h; ++row) vs[static_cast<std::size_t>(row)] = at.vf()[static_cast<std::size_t>(row) * w];
            blur_premultiplied(prem.data(), w, h, at.uf(), vs.data(), du, dv, std::move(taps), box, acc);
        } else {
            const Blur blur{prem.data(), w, h, du, dv, box, std::move(taps)};
            if (at.single)
                blur_points(blur, at.uf(), at.vf(), acc);
            else
                blur_points(blur, at.ud(), at.vd(), acc);
        }
        unpremultiply(acc, static_cast<std::size_t>(h), static_cast<std::size_t>(w), tf);
    }
    // The result keeps the element type of the source.
    if (!qm::equal(dtype, np.attr("dtype")("float32"))) return result.attr("astype")(dtype);
    return result;
}

// ---------------------------------------------------------------------------
// Canvas helpers

py::object base_canvas(py::object dc) {
    // Zero is accepted for both sides, so an empty canvas can be made here, although `image_of`
    // would refuse it as an image.
    const long long height = qm::whole_number(dc.attr("height"), "The document height", 0, kMaxCanvasSide);
    const long long width = qm::whole_number(dc.attr("width"), "The document width", 0, kMaxCanvasSide);
    py::object canvas = qm::new_array({height, width, 4}, "float32", true);
    // NumPy's assignment spreads the colour over all pixels, so it needs four components, or one;
    // three do not fit the last axis and raise an error.
    if (qm::truthy(dc.attr("use_background")))
        canvas[py::ellipsis()] = py::tuple(dc.attr("background_color"));
    return canvas;
}

// An output array of the coordinates' shape with `extra` trailing axes.
py::object output_like(const Coords& at, std::initializer_list<py::ssize_t> extra, const char* dtype) {
    // Coordinates of shape (5, 7) with the extra axis 4 give (5, 7, 4); with no extra axis the
    // shape stays (5, 7).
    std::vector<py::ssize_t> shape = at.shape;
    shape.insert(shape.end(), extra.begin(), extra.end());
    return qm::new_array(shape, dtype);
}

py::object sample_array(py::object arr, py::object u, py::object v) {
    // One channel is enough here, and the result has as many channels as the array in a new last
    // axis.
    HeldImage img = image_of(arr, "_sample", 1);
    Coords at = coords_of(u, v, "_sample");
    py::object out = output_like(at, {img.view.channels}, "float32");
    float* data = qm::data_of(out);
    // Declared after the Python-owning locals, so it is destroyed before them: the GIL is held
    // again when `at` and `img` drop their references. Keep this order; the helpers below depend
    // on it too.
    py::gil_scoped_release unlocked;
    if (at.single)
        sample_points(img.view, at.uf(), at.vf(), at.count, data);
    else
        sample_points(img.view, at.ud(), at.vd(), at.count, data);
    return out;
}

// T is the type of the coordinates, so doubles are mapped in double; the inside weight is a float
// either way. Each index is written by the one slice that contains it, so the slices need no
// locking.
template <class T>
void map_points(const Rows& rows, const T* u, const T* v, std::size_t count, T* x, T* y, float* in) {
    points(count, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            x[i] = rows.x(u[i], v[i]);
            y[i] = rows.y(u[i], v[i]);
            in[i] = inside(x[i], y[i]);
        }
    });
}

py::tuple coords(py::object rows, py::object u, py::object v) {
    const Rows r = rows_of(rows, "_coords rows");
    Coords at = coords_of(u, v, "_coords");
    const char* dtype = at.single ? "float32" : "float64";
    py::object x = output_like(at, {}, dtype), y = output_like(at, {}, dtype), in = output_like(at, {}, "float32");
    // Every buffer is requested with the GIL held; the loop touches only them.
    char* xs = qm::data_of<char>(x);
    char* ys = qm::data_of<char>(y);
    float* inside_of = qm::data_of(in);
    {
        py::gil_scoped_release unlocked;
        if (at.single)
            map_points(r, at.uf(), at.vf(), at.count, reinterpret_cast<float*>(xs), reinterpret_cast<float*>(ys),
                       inside_of);
        else
            map_points(r, at.ud(), at.vd(), at.count, reinterpret_cast<double*>(xs), reinterpret_cast<double*>(ys),
                       inside_of);
    }
    return py::make_tuple(x, y, in);
}

template <class T>
void mask_points(const Image& img, const T* u, const T* v, std::size_t count, bool invert, float* out) {
    points(count, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) out[i] = mask_at(img, u[i], v[i], invert);
    });
}

py::object mask(py::object arr, py::object u, py::object v, py::object invert) {
    HeldImage img = image_of(arr, "_mask", 4);
    Coords at = coords_of(u, v, "_mask");
    // The truth test may run Python code, so it is done before the GIL is released.
    const bool inverted = qm::truthy(invert);
    py::object out = output_like(at, {}, "float32");
    float* data = qm::data_of(out);
    py::gil_scoped_release unlocked;
    if (at.single)
        mask_points(img.view, at.uf(), at.vf(), at.count, inverted, data);
    else
        mask_points(img.view, at.ud(), at.vd(), at.count, inverted, data);
    return out;
}

template <class T>
void clip_points(const Clip& clip, const T* u, const T* v, std::size_t count, float* out) {
    points(count, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) out[i] = clip.coverage(u[i], v[i]);
    });
}

// `hold` is declared before the clip that reads its images, so it is destroyed after it.
py::object clip(py::object d, py::object u, py::object v) {
    Holder hold;
    const Clip c = clip_of(d, hold);
    // Without a clip the answer is a plain Python float, not an array, and u and v are not
    // examined; callers must cope with both forms.
    if (!c.active) return py::float_(1.0);
    Coords at = coords_of(u, v, "_clip");
    py::object out = output_like(at, {}, "float32");
    float* data = qm::data_of(out);
    py::gil_scoped_release unlocked;
    if (at.single)
        clip_points(c, at.uf(), at.vf(), at.count, data);
    else
        clip_points(c, at.ud(), at.vd(), at.count, data);
    return out;
}

// Each of the three shifts may be one number or a plane of values, read through the same `at`
// call. The neutral values 0, 1, 1 stand for no turn and unchanged saturation and value. The
// result is float64 whatever the type of the colours.
py::object hsv(py::object c, py::object shift) {
    HeldImage img = image_of(c, "_hsv colours", 3, 3);
    const int h = img.view.height, w = img.view.width;
    HeldPlane turn = plane_of(shift[py::int_(0)], "The hue shift", h, w, 0.0f);
    HeldPlane sat = plane_of(shift[py::int_(1)], "The saturation factor", h, w, 1.0f);
    HeldPlane value = plane_of(shift[py::int_(2)], "The value factor", h, w, 1.0f);
    py::object out = qm::new_array({h, w, 3}, "float64");
    auto* data = qm::data_of<double>(out);
    py::gil_scoped_release unlocked;
    qm::parallel_for(static_cast<std::size_t>(h), qm::grain_rows(static_cast<std::size_t>(w)),
                     [&](std::size_t first, std::size_t last) {
        // Every chunk of rows builds its own scratch row, so parallel chunks share no writable
        // memory except the output, where their rows do not overlap.
        HsvRow row(w);
        for (int r = static_cast<int>(first); r < static_cast<int>(last); ++r) {
            for (int col = 0; col < w; ++col) {
                // The channels are gathered into separate arrays so that the shift can run over a
                // whole row at once; it writes the result interleaved again. Row 2 of an image 4
                // pixels wide starts at element 24 of the output.
                row.r[col] = img.view.value(r, col, 0);
                row.g[col] = img.view.value(r, col, 1);
                row.b[col] = img.view.value(r, col, 2);
                row.turn[col] = turn.view.at(r, col);
                row.sat_factor[col] = sat.view.at(r, col);
                row.value_factor[col] = value.view.at(r, col);
            }
            row.shift(w, data + 3 * static_cast<std::size_t>(r) * w);
        }
    });
    return out;
}

// Binds the Python names that the code looks up on the module later, such as `to_srgb` and
// `to_linear` in `blur_axis`; removing one breaks the call that needs it, not the load. The
// imports run at load time, so the module cannot be loaded where `bpy` is not available.
void fill(py::module_& m) {
    m.attr("np") = py::module_::import("numpy");
    m.attr("bpy") = py::module_::import("bpy");
    m.attr("composite_over") = qm::import_name("quillmere2.cpu.blend", "composite_over");
    m.attr("to_srgb") = qm::import_name("quillmere2.cpu.color", "to_srgb");
    m.attr("to_linear") = qm::import_name("quillmere2.cpu.color", "to_linear");
    m.attr("qm_doc") = qm::import_name("quillmere2.core.document", "qm_doc");
    m.attr("np_to_image") = qm::import_name("quillmere2.core.utils", "np_to_image");
    m.attr("tag_image_editors") = qm::import_name("quillmere2.core.utils", "tag_image_editors");

    m.def("base_canvas", &base_canvas, py::arg("dc"),
          "A new canvas of the document's size: transparent, or its background colour when it uses one.");
    m.def("_sample", &sample_array, py::arg("arr"), py::arg("u"), py::arg("v"),
          "Bilinear, edge-clamped sample of an array at UV coordinates (pixel centres at +0.5).");
    m.def("_coords", &coords, py::arg("rows"), py::arg("u"), py::arg("v"),
          "Texture coordinates through affine rows, and the weight that is 1 inside the texture.");
    m.def("_mask", &mask, py::arg("arr"), py::arg("u"), py::arg("v"), py::arg("invert"),
          "Mask weight at UV coordinates: luminance times alpha, inverted on request.");
    m.def("_clip", &clip, py::arg("d"), py::arg("u"), py::arg("v"),
          "Coverage that a clipped record keeps from its clip base, or 1.0 without one.");
    m.def("_hsv", &hsv, py::arg("c"), py::arg("shift"),
          "Colours turned in hue and scaled in saturation and value.");
    m.def("_blur_axis", &blur_axis, py::arg("source"), py::arg("u"), py::arg("v"), py::arg("radius"),
          py::arg("direction"), py::arg("gaussian") = true,
          "Blur along one direction with Gaussian or box taps, mixed premultiplied in display encoding.");
    m.def("evaluate_draws", &evaluate_draws, py::arg("draws"), py::arg("w"), py::arg("h"),
          py::arg("background") = py::none(), py::arg("base") = py::none(),
          "Evaluate a draw list, bottom first, into a new float32 canvas.");
    define_document_entry_points(m);
}

}  // namespace
}  // namespace qm::comp

QM_DEFINE_MODULE(qm::comp::fill, "CPU execution of the same draw descriptions used by the GPU compositor.")
