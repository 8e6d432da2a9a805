// quillmere2.gpu.gpu_probe: the GPU self test. It runs the GPU compositing
// path and the GPU stamping path on small synthetic images, runs the CPU
// reference paths on the same inputs, and returns the differences and a few
// probe values in one dictionary. It judges nothing: the caller reads the
// numbers.
//
// At import it binds, in this order, NumPy as `np`, `composite_over` of the
// add-on's blend module, `CPUStrokeBuffer`, `LayerDraw` and `composite_gpu`
// of the add-on's draw module, `read_offscreen`, `StrokeBuffer` and
// `texture_from_np`; the test looks them up on the module when it runs.
#include "probe_kernels.hpp"
#include "qm_array.hpp"
#include "qm_module.hpp"
#include "qm_py.hpp"

#include <string>
#include <utility>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using qm::probe::Pixels;

constexpr long long kSide = 64;  // every test image is kSide x kSide
constexpr const char* kModes[] = {"NORMAL",     "MULTIPLY", "SCREEN",   "OVERLAY",    "SOFT_LIGHT", "HARD_LIGHT",
                                  "ADD",        "SUBTRACT", "DIFFERENCE", "DARKEN",   "LIGHTEN"};
constexpr double kOpacities[] = {1.0, 0.5};
constexpr float kBase[4] = {0.8f, 0.6f, 0.4f, 1.0f};
constexpr float kTop[4] = {0.5f, 0.5f, 0.5f, 1.0f};
constexpr float kTranslucent[4] = {1.0f, 0.0f, 0.0f, 0.4f};
constexpr float kEmpty[4] = {0.0f, 0.0f, 0.0f, 0.0f};
constexpr float kStraightAbove = 1e-6f;  // stroke colour is divided by alpha above this
constexpr double kStrokeOpacity = 0.5;

// A test image: every pixel `rgba`.
py::object constant(const float rgba[4]) {
    py::object out = qm::new_array({kSide, kSide, 4});
    float* data = qm::data_of(out);
    py::gil_scoped_release released;
    qm::probe::fill(data, static_cast<std::size_t>(kSide * kSide), rgba);
    return out;
}

// A result the test reads: float32 pixels of the test size, held as a buffer
// view for as long as the Array lives.
qm::Array result_of(const py::handle pixels, const char* what) {
    qm::Array a = qm::pixels_of(pixels, what);
    if (a.shape(0) != static_cast<std::size_t>(kSide) || a.shape(1) != static_cast<std::size_t>(kSide))
        throw py::value_error(std::string(what) + " needs pixels of shape (64, 64, 4), not an array of shape " +
                              qm::shape_text(a.info.shape));
    return a;
}

Pixels pixels(const qm::Array& a) {
    return Pixels{a.data(), {a.stride(0), a.stride(1), a.stride(2)}, a.shape(0), a.shape(1)};
}

// What the offscreen `off` holds, as the readback gives it.
py::object read(const py::object& off) { return qm::global("read_offscreen")(off, kSide, kSide); }

// A packed copy of a readback, which the test keeps across later GPU work.
py::object kept(const py::object& readback, const char* what) {
    qm::Array a = result_of(readback, what);
    py::object out = qm::new_array({kSide, kSide, 4});
    float* data = qm::data_of(out);
    py::gil_scoped_release released;
    qm::to_float32(a.view3(), qm::Scalar::F32, data);
    return out;
}

double largest_difference(const py::handle got, const py::handle expected) {
    qm::Array a = result_of(got, "A GPU result");
    qm::Array b = result_of(expected, "A CPU result");
    py::gil_scoped_release released;
    return static_cast<double>(qm::probe::largest_difference(pixels(a), pixels(b)));
}

// `value` rounded to `places` by the interpreter's round.
py::object rounded(double value, int places) {
    static const py::handle round = qm::keep(py::module_::import("builtins").attr("round"));
    return round(py::float_(value), places);
}

// The colour (h, w, 3) and coverage (h, w) a layer gives the CPU blend:
// its colour as it is and alpha times `scale`, or with `straighten` its
// premultiplied colour divided by alpha above kStraightAbove.
std::pair<py::object, py::object> layer_parts(const py::handle layer, double scale, bool straighten) {
    qm::Array a = result_of(layer, "A layer");
    py::object rgb = qm::new_array({kSide, kSide, 3});
    py::object coverage = qm::new_array({kSide, kSide});
    float* rgb_data = qm::data_of(rgb);
    float* coverage_data = qm::data_of(coverage);
    {
        py::gil_scoped_release released;
        qm::probe::layer_parts(pixels(a), static_cast<float>(scale), straighten, kStraightAbove, rgb_data,
                               coverage_data);
    }
    // The pair takes its references with the GIL held.
    return {rgb, coverage};
}

// `composite_over(canvas, colour, coverage, mode)` of a layer, in place.
void blend(const py::object& canvas, const py::handle layer, double scale, const char* mode, bool straighten = false) {
    auto [rgb, coverage] = layer_parts(layer, scale, straighten);
    qm::global("composite_over")(canvas, rgb, coverage, mode);
}

py::object copy_of(const py::object& array) { return qm::global("np").attr("array")(array, "copy"_a = true); }

// The colour channels of `a` at (row, column), each rounded to 4 places.
py::list colour_probe(const py::handle a, std::size_t row, std::size_t column) {
    qm::Array view = result_of(a, "A composite");
    const Pixels p = pixels(view);
    py::list out;
    for (int c = 0; c < 3; ++c) out.append(rounded(static_cast<double>(p.at(row, column, c)), 4));
    return out;
}

py::dict self_test() {
    py::dict out;
    const py::object w = py::int_(kSide), h = py::int_(kSide);
    py::object base = constant(kBase), top = constant(kTop);
    py::object layer_draw = qm::global("LayerDraw"), texture_from_np = qm::global("texture_from_np");

    // Blend modes: the mid-grey layer over the canvas in every mode, at full
    // and half opacity.
    for (const char* mode : kModes) {
        for (double opacity : kOpacities) {
            py::object ref = copy_of(base);
            blend(ref, top, opacity, mode);
            py::list draws;
            draws.append(layer_draw(texture_from_np(base)));
            draws.append(layer_draw(texture_from_np(top), "opacity"_a = opacity, "blend_mode"_a = mode));
            py::object got = read(qm::global("composite_gpu")(w, h, draws));
            py::str key = py::str(mode) + py::str("@") + py::repr(py::float_(opacity));
            out[key] = rounded(largest_difference(got, ref), 5);
        }
    }

    // A translucent layer over nothing.
    {
        py::object t = constant(kTranslucent);
        py::object ref = constant(kEmpty);
        blend(ref, t, 1.0, "NORMAL");
        py::list draws;
        draws.append(layer_draw(texture_from_np(t)));
        out["alpha_over_empty"] = rounded(largest_difference(read(qm::global("composite_gpu")(w, h, draws)), ref), 5);
    }

    // Stamping, into a GPU and a CPU stroke buffer. Each buffer is freed on
    // every way out from the moment it exists.
    py::list stamps;
    for (int i = 0; i <= 60; ++i) stamps.append(py::make_tuple(16 + 0.5 * i, 32, 10, 1.0, 1.0));
    const py::tuple color = py::make_tuple(1, 0, 0, 0.5);
    py::list sample;
    sample.append(py::make_tuple(32, 32, 10, 1.0, 1.0));

    py::object sb = qm::global("StrokeBuffer")(w, h);
    py::object reference;
    qm::finally(
        [&] {
            reference = qm::global("CPUStrokeBuffer")(w, h);
            for (int round = 0; round < 2; ++round) {
                sb.attr("dabs")(stamps, color, 0.0);
                reference.attr("dabs")(stamps, color, 0.0);
            }
            py::object stroke = kept(read(sb.attr("front")), "The GPU stroke");
            out["stroke_reference_error"] = rounded(largest_difference(stroke, reference.attr("pixels")), 5);
            qm::Array stroke_view = result_of(stroke, "The GPU stroke");
            const Pixels s = pixels(stroke_view);
            const double highest = static_cast<double>(qm::probe::alpha_max(s));
            const double ceiling = highest - 0.5;
            out["stroke_ceiling_error"] = rounded(ceiling > 0.0 ? ceiling : 0.0, 5);

            py::object single = qm::global("StrokeBuffer")(w, h);
            qm::finally(
                [&] {
                    reference.attr("clear")();
                    const py::tuple white = py::make_tuple(1, 1, 1, 1);
                    single.attr("dabs")(sample, white, 0.0);
                    reference.attr("dabs")(sample, white, 0.0);
                    py::object dab = read(single.attr("front"));
                    out["dab_reference_error"] = rounded(largest_difference(dab, reference.attr("pixels")), 5);
                    qm::Array dab_view = result_of(dab, "The GPU dab");
                    out["dab_at_half_radius"] = rounded(static_cast<double>(pixels(dab_view).at(32, 37, 3)), 3);
                    out["flank_at_half_radius"] = rounded(static_cast<double>(s.at(37, 32, 3)), 3);
                },
                [&] { single.attr("free")(); });

            out["stroke_alpha_max"] = rounded(highest, 4);
            const auto [low, high] = qm::probe::alpha_range(s, 32, 20, 40);
            out["stroke_core_flat"] =
                py::make_tuple(rounded(static_cast<double>(low), 4), rounded(static_cast<double>(high), 4));

            // The GPU stroke as the live stroke of an empty layer over the
            // canvas, against the straightened stroke blended on the CPU.
            py::object layer = constant(kEmpty);
            py::list draws;
            draws.append(layer_draw(texture_from_np(base)));
            draws.append(layer_draw(texture_from_np(layer), "stroke_tex"_a = sb.attr("texture"),
                                    "stroke_opacity"_a = kStrokeOpacity));
            py::object got = read(qm::global("composite_gpu")(w, h, draws));
            py::object expected = copy_of(base);
            blend(expected, stroke, kStrokeOpacity, "NORMAL", /*straighten=*/true);
            out["stroke_opacity_error"] = rounded(largest_difference(got, expected), 5);
            out["stroke_at_50pct_rgb"] = colour_probe(got, 32, 30);
            out["expected_50pct_rgb"] = colour_probe(expected, 32, 30);
        },
        [&] {
            sb.attr("free")();
            if (reference) reference.attr("free")();
        });
    return out;
}

void fill(py::module_& m) {
    m.attr("np") = py::module_::import("numpy");
    m.attr("composite_over") = qm::import_name("quillmere2.cpu.blend", "composite_over");
    m.attr("CPUStrokeBuffer") = qm::import_name("quillmere2.paint.brush_fallback", "CPUStrokeBuffer");
    m.attr("LayerDraw") = qm::import_name("quillmere2.gpu.draw", "LayerDraw");
    m.attr("composite_gpu") = qm::import_name("quillmere2.gpu.draw", "composite_gpu");
    m.attr("read_offscreen") = qm::import_name("quillmere2.gpu.offscreen", "read_offscreen");
    m.attr("StrokeBuffer") = qm::import_name("quillmere2.gpu.stroke", "StrokeBuffer");
    m.attr("texture_from_np") = qm::import_name("quillmere2.gpu.textures", "texture_from_np");
    m.def("self_test", &self_test,
          "Compare the GPU compositing and stamping paths with the CPU paths on 64 x 64 test images; "
          "a dict of the differences and probe values.");
}

}  // namespace

QM_DEFINE_MODULE(fill, nullptr)
