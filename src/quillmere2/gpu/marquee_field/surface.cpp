// Mask surfaces, the pass program cache and the full-screen pass runner.
#include "marquee_field.hpp"

#include "marquee_field_glsl.hpp"
#include "qm_array.hpp"
#include "qm_gpu.hpp"
#include "qm_py.hpp"

#include <string>
#include <utility>

namespace qm::marquee {

using namespace pybind11::literals;
// Creates R16F mask textures, draws full-screen shader passes into them and reads them back as
// NumPy arrays. A pass runs through run_pass, which gets a shader and quad from cached_program,
// allocates its target with new_surface, then binds the inputs and draws. The Python entries
// program and render turn loose arguments into checked texts and tuples before calling the same
// two functions. The handle below is shared by all passes and must hold the module's dict before
// the first lookup.
py::handle g_programs;

namespace {

py::object gpu_types() { return qm::global("gpu").attr("types"); }

}  // namespace

// The upper bound also keeps w * h at 2^28 or less, so the products formed from two checked sides
// cannot overflow a long long.
long long side_of(py::handle value, const char* what) { return qm::whole_number(value, what, 1, kMaxSide); }

py::str text_of(py::handle value, const std::string& what) {
    if (!PyUnicode_Check(value.ptr())) throw py::type_error(what + " must be text, not " + type_name(value));
    // The value is known to be text here, so an empty result means that it could not be encoded.
    if (!qm::utf8_of(value)) throw py::value_error(what + " must be text that encodes as UTF-8");
    return py::reinterpret_borrow<py::str>(value);
}

// ---------------------------------------------------------------------------
// Surface

namespace {

// The pixels as a flat, row-major float32 array of w * h values: numbers of
// any real type, cast by value.
py::object flat_pixels(py::handle pixels, long long w, long long h) {
    py::object np = qm::global("np");
    py::object values = np.attr("asarray")(pixels);
    const std::string kind = py::str(values.attr("dtype").attr("kind"));
    // Checked before the float32 cast, because NumPy would parse strings into numbers and drop the
    // imaginary part of complex values.
    if (kind != "b" && kind != "i" && kind != "u" && kind != "f")
        throw py::type_error("A mask's pixels must be real numbers, not elements of type " +
                             std::string(py::str(values.attr("dtype"))));
    const long long count = values.attr("size").cast<long long>();
    // Only the total counts, not the shape: a 4 x 2 mask takes 8 values as a flat list or as 2
    // rows of 4.
    if (count != w * h)
        throw py::value_error("A " + std::to_string(w) + " x " + std::to_string(h) + " mask needs " +
                              std::to_string(w * h) + " pixel values, not " + std::to_string(count));
    // Values beyond float32 become infinities, as they would in the texture.
    py::object flat = qm::with_block(np.attr("errstate")("over"_a = "ignore"), [&] {
        return np.attr("ascontiguousarray")(values, "dtype"_a = np.attr("float32"));
    });
    // The array is already contiguous in row-major order, also for column-major input, so
    // flattening keeps the order of the elements.
    return flat.attr("ravel")();
}

// Both sides are checked before any GPU object is made. The Python width and height are rebuilt
// from the checked numbers, so they agree with w and h.
Surface new_surface(py::handle width, py::handle height, py::handle pixels) {
    Surface s;
    s.w = side_of(width, "A mask's width");
    s.h = side_of(height, "A mask's height");
    s.width = py::int_(s.w);
    s.height = py::int_(s.h);
    py::object types = gpu_types();
    py::object size = py::make_tuple(s.width, s.height);
    // The host takes `data` as a buffer or not at all (an explicit None is refused).
    if (pixels.is_none()) {
        // The texels stay undefined until something is drawn. run_pass relies on its quad covering
        // the whole target.
        s.texture = types.attr("GPUTexture")(size, "format"_a = "R16F");
    } else {
        py::object data = types.attr("Buffer")("FLOAT", s.w * s.h, flat_pixels(pixels, s.w, s.h));
        s.texture = types.attr("GPUTexture")(size, "format"_a = "R16F", "data"_a = data);
    }
    // The framebuffer attaches the texture as its only colour slot, so drawing into it writes the
    // mask and read() fetches from slot 0.
    s.framebuffer = types.attr("GPUFrameBuffer")("color_slots"_a = py::make_tuple(s.texture));
    return s;
}

}  // namespace

// Binds the framebuffer, reads its single channel as floats and returns an array of shape (height,
// width), bottom row first.
py::object Surface::read() const {
    py::object np = qm::global("np");
    py::object buffer;
    try {
        buffer = qm::with_block(framebuffer.attr("bind")(), [&] {
            return framebuffer.attr("read_color")(0, 0, w, h, 1, 0, "FLOAT");
        });
    } catch (py::error_already_set& e) {
        // A texture or framebuffer freed by someone else holds no mask any
        // more: it reads as an empty one.
        if (!e.matches(PyExc_ReferenceError)) throw;
        // Same shape and type as a normal read, so callers need no special case. Errors other than
        // ReferenceError are passed on.
        return np.attr("zeros")(py::make_tuple(h, w), "dtype"_a = np.attr("float32"));
    }
    // Flat first: a host may hand a multi-axis buffer to NumPy column-major
    // (Blender 3.4 does), which would transpose the mask.
    buffer.attr("dimensions") = py::int_(w * h);
    // With w = 4 and h = 2, flat value 5 becomes element [1, 1]. The copy gives the array its own
    // memory, independent of the host buffer.
    return np.attr("asarray")(buffer, "dtype"_a = np.attr("float32")).attr("reshape")(h, w).attr("copy")();
}

py::object make_surface(py::handle width, py::handle height, py::handle pixels) {
    return py::cast(new_surface(width, height, pixels));
}

// The reference points into the Python object, so the caller must keep `obj` alive while using it.
const Surface& surface_of(py::handle obj, const char* what) {
    if (!qm::is_instance<Surface>(obj))
        throw py::type_error(std::string(what) + " must be a mask surface, not " + type_name(obj));
    return obj.cast<const Surface&>();
}

void define_surface(py::module_& m) {
    // No instance dictionary: a surface holds no reference back to itself, and
    // staying out of the cycle collector keeps pybind11 (2.10), which leaves
    // instances tracked while it destroys them, from collecting one twice
    // when releasing its host objects runs Python code.
    qm::class_<Surface>(m, "Surface")
        .def(py::init(&new_surface), py::arg("width"), py::arg("height"), py::arg("pixels") = py::none())
        .def_readonly("width", &Surface::width)
        .def_readonly("height", &Surface::height)
        .def_readonly("texture", &Surface::texture)
        .def_readonly("framebuffer", &Surface::framebuffer)
        .def("read", &Surface::read);
}

// ---------------------------------------------------------------------------
// Pass programs

py::tuple cached_program(const py::str& body, const py::tuple& samplers, const py::tuple& pairs) {
    py::dict programs = py::reinterpret_borrow<py::dict>(g_programs);
    // Parameter values are not part of the key, so passes that differ only in values share a
    // program. Growing by 5 takes steps 1, 3 and 1 on each axis: six passes, one shader. The order
    // of names does matter.
    py::tuple key = py::make_tuple(body, samplers, pairs);
    if (programs.contains(key)) return programs[key];

    py::object info = gpu_types().attr("GPUShaderCreateInfo")();
    info.attr("vertex_in")(0, "VEC2", "pos");
    info.attr("fragment_out")(0, "VEC4", "result");
    for (std::size_t slot = 0; slot < samplers.size(); ++slot) info.attr("sampler")(slot, "FLOAT_2D", samplers[slot]);
    for (py::handle pair : pairs) {
        // This cast checks nothing: each entry must already be a tuple, as run_pass and program
        // build them.
        py::tuple kind_name = py::reinterpret_borrow<py::tuple>(pair);
        info.attr("push_constant")(kind_name[0], kind_name[1]);
    }
    info.attr("vertex_source")(qm::glsl::quad_vert);
    info.attr("fragment_source")(body);
    py::object shader = qm::global("gpu").attr("shader").attr("create_from_info")(info);

    py::list corners;
    // In strip order the corners form two triangles sharing the edge from (1, -1) to (-1, 1),
    // which together fill the square from -1 to 1.
    for (auto [x, y] : {std::pair{-1, -1}, {1, -1}, {-1, 1}, {1, 1}}) corners.append(py::make_tuple(x, y));
    py::dict content;
    content["pos"] = corners;
    py::object batch = qm::global("batch_for_shader")(shader, "TRI_STRIP", content);

    py::tuple made = py::make_tuple(shader, batch);
    // Stored only once both shader and batch exist, so a failed build leaves no entry and the next
    // call tries again.
    programs[key] = made;
    return made;
}

// Splits the entries into names for the cache key and values to bind, then draws once. Texts and
// sizes must be checked already.
py::object run_pass(long long w, long long h, const py::str& body, const std::vector<PassTexture>& textures,
                    const std::vector<PassParameter>& parameters) {
    py::tuple samplers(textures.size());
    for (std::size_t i = 0; i < textures.size(); ++i) samplers[i] = textures[i].name;
    py::tuple pairs(parameters.size());
    for (std::size_t i = 0; i < parameters.size(); ++i) pairs[i] = py::make_tuple(parameters[i].kind, parameters[i].name);
    py::tuple made = cached_program(body, samplers, pairs);
    py::object shader = made[0], batch = made[1];

    // Made after the program, so a shader that fails to build costs no texture. A new target also
    // means that a pass never samples the texture it is writing.
    py::object target = py::cast(new_surface(py::int_(w), py::int_(h), py::none()));
    const Surface& surface = target.cast<const Surface&>();
    py::object state = qm::global("gpu").attr("state");
    qm::with_saved_gpu_state([&] {
        // Without blending the shader's result replaces the undefined texels instead of mixing
        // with them.
        state.attr("blend_set")("NONE");
        state.attr("depth_test_set")("NONE");
        qm::with_block(surface.framebuffer.attr("bind")(), [&] {
            // Viewport and scissor apply to the active framebuffer, so they are set after the
            // bind. A smaller area left by the host would leave part of the mask undrawn.
            state.attr("viewport_set")(0, 0, w, h);
            state.attr("scissor_set")(0, 0, w, h);
            shader.attr("bind")();
            for (const PassTexture& t : textures) shader.attr("uniform_sampler")(t.name, t.texture);
            for (const PassParameter& p : parameters) {
                // Every kind other than INT is sent as floats, which covers FLOAT, VEC2 and VEC3.
                const bool is_int = std::string(p.kind) == "INT";
                shader.attr(is_int ? "uniform_int" : "uniform_float")(p.name, p.value);
            }
            batch.attr("draw")(shader);
        });
    });
    return target;
}

namespace {

// Sampler names as a tuple of texts.
py::tuple sampler_names(py::handle samplers) {
    // Converting first walks an iterator just once and yields a hashable value for the cache key.
    py::tuple names(py::reinterpret_borrow<py::object>(samplers));
    for (py::handle name : names) text_of(name, "A sampler name");
    return names;
}

// A (kind, name) declaration as a tuple of two texts.
py::tuple declaration(py::handle kind, py::handle name) {
    return py::make_tuple(text_of(kind, "A parameter kind"), text_of(name, "A parameter name"));
}

// Builds or fetches a program without drawing. A later render with the same body, names and kinds
// in the same order finds this entry.
py::tuple program(py::object body, py::object samplers, py::object parameters) {
    py::str text = text_of(body, "A pass body");
    py::tuple names = sampler_names(samplers);
    py::tuple entries(parameters);
    py::tuple pairs(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::vector<py::object> pair = qm::unpack(entries[i], 2, "A parameter declaration (kind, name)");
        pairs[i] = declaration(pair[0], pair[1]);
    }
    return cached_program(text, names, pairs);
}

// Checks sizes, texts and entry lengths before any GPU work starts; textures and parameter values
// are handed on as given.
py::object render(py::object width, py::object height, py::object body, py::object textures,
                  py::object parameters) {
    const long long w = side_of(width, "A mask's width");
    const long long h = side_of(height, "A mask's height");
    py::str text = text_of(body, "A pass body");
    std::vector<PassTexture> inputs;
    for (py::handle entry : py::tuple(textures)) {
        std::vector<py::object> pair = qm::unpack(entry, 2, "A texture entry (name, texture)");
        inputs.push_back({text_of(pair[0], "A sampler name"), pair[1]});
    }
    std::vector<PassParameter> values;
    for (py::handle entry : py::tuple(parameters)) {
        std::vector<py::object> triple = qm::unpack(entry, 3, "A parameter (kind, name, value)");
        py::tuple decl = declaration(triple[0], triple[1]);
        values.push_back({decl[0], decl[1], triple[2]});
    }
    return run_pass(w, h, text, inputs, values);
}

}  // namespace

// The default tuples are immutable, so one object can serve every call.
void define_passes(py::module_& m) {
    m.def("program", &program, py::arg("body"), py::arg("samplers") = py::tuple(),
          py::arg("parameters") = py::tuple());
    m.def("render", &render, py::arg("width"), py::arg("height"), py::arg("body"), py::arg("textures") = py::tuple(),
          py::arg("parameters") = py::tuple());
}

}  // namespace qm::marquee
