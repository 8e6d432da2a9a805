// Scratch surfaces: float render targets owned by the window that made them,
// kept idle between compositions in one process-wide pool under a byte
// budget, and lent to one composition at a time through an arena.
#include "coverage_fields.hpp"
#include "qm_array.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace qm::coverage {

// Surfaces circulate between arenas and the dictionary in `tables.pool`, which define_surfaces
// must create before anything else here runs. take pops an idle surface of the right owner, size
// and format or builds one, and put files it again, evicting whole buckets to stay in budget. An
// Arena fixes one size: hold keeps a surface until the arena exits, while temporary hands out a
// Loan that returns its surface when its block ends. Entering an arena drops pooled surfaces of
// closed windows, and leaving it offers what it still has to put.
Tables tables;

namespace {

// Cap on the bytes of the idle surfaces in the pool, over all windows.
constexpr long long kPoolBudget = 134217728;  // 128 MiB
// Idle surfaces kept per key.
constexpr Py_ssize_t kBucketSize = 4;

py::dict pool() { return py::reinterpret_borrow<py::dict>(tables.pool); }

// The owner comes from the surface, not from the current window, so a surface given back while
// another window is active is still filed under its maker. The field order must match the tuple
// built in take, or no lookup would hit.
py::tuple key_of(const Surface& s) { return py::make_tuple(s.owner, s.width, s.height, s.format); }

// Total bytes of the idle surfaces in `bucket`.
long long bucket_bytes(py::handle bucket) {
    long long total = 0;
    for (py::handle s : bucket) total += surface_of(s).nbytes;
    return total;
}

// Sets the caller's object itself as the exception's argument, then throws so that pybind11 passes
// on the pending Python error.
[[noreturn]] void raise_key_error(py::handle key) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// Arena and its loans

struct Arena : Checked {
    long long width;
    long long height;
    py::dict free;  // format -> the arena's idle surfaces of that format
    py::list held;  // surfaces held until the arena exits, in hold order
};

Arena& arena_of(py::handle obj) { return py::cast<Arena&>(obj); }

py::object arena_take(const Arena& arena, py::handle format) {
    return take(py::int_(arena.width), py::int_(arena.height), format);
}

// The scoped loan of `Arena.temporary`: a surface of the arena's size, taken
// when the scope opens and given back when it closes.
class Loan : public Checked {
public:
    // Creating a loan takes no surface yet; the reference to the arena keeps it alive as long as
    // the loan exists.
    Loan(py::object arena, py::str format) : arena_(std::move(arena)), format_(std::move(format)) {}

    py::object enter() {
        // A second enter would overwrite `surface_`, and the first surface would not be given
        // back. After exit the loan can be opened again.
        if (!surface_.is_none()) throw std::runtime_error("This scratch-surface loan is already open");
        Arena& arena = arena_of(arena_);
        py::object list = arena.free.attr("setdefault")(format_, py::list());
        if (py::len(list) > 0)
            surface_ = list.attr("pop")();
        else
            surface_ = arena_take(arena, format_);
        return surface_;
    }

    // Gives the surface back: to the arena's own list while it holds at most
    // one single-channel surface, else to the shared pool.
    void exit() {
        if (surface_.is_none()) return;
        // The member is emptied before the surface is handed on, so a second exit returns early
        // and cannot give the same surface back twice. The move leaves a null object behind, hence
        // the explicit None that the open checks rely on.
        py::object surface = std::move(surface_);
        surface_ = py::none();
        Arena& arena = arena_of(arena_);
        if (equal(format_, py::str("R32F"))) {
            py::object list = arena.free.attr("setdefault")(format_, py::list());
            // With zero or one idle surface the list takes this one, so it reaches two at most
            // here; the next goes to the shared pool.
            if (py::len(list) <= 1) {
                list.attr("append")(surface);
                return;
            }
        }
        put(surface);
    }

private:
    py::object arena_;
    py::str format_;
    py::object surface_ = py::none();
};

void prune_closed_windows() {
    py::object live = import_attr("quillmere2.gpu.offscreen", "live_owners")();
    py::dict entries = pool();
    // The keys are copied to a list first because a dictionary must not change size while it is
    // being iterated.
    py::list keys(entries.attr("keys")());
    for (py::handle key : keys) {
        py::object owner = qm::table_entry(key, 4, "coverage_fields._pool's keys")[0];
        // Owner 0 means there was no window, so there is none to close and the bucket stays.
        if (equal(owner, py::int_(0))) continue;
        const int found = PySequence_Contains(live.ptr(), owner.ptr());
        if (found < 0) throw py::error_already_set();
        if (!found) entries.attr("pop")(key);
    }
}

// Idle and held surfaces are offered to the pool before the lists are cleared; any that put
// declines simply lose the arena's reference. A surface on an open loan is in neither list and
// comes back through Loan::exit.
void arena_exit(Arena& arena) {
    for (auto item : arena.free)
        for (py::handle surface : py::list(py::reinterpret_borrow<py::object>(item.second))) put(surface);
    for (py::handle surface : py::list(arena.held)) put(surface);
    arena.free.clear();
    arena.held.attr("clear")();
}

}  // namespace

// ---------------------------------------------------------------------------
// Surfaces and the pool

py::object current_owner() {
    // The offscreen module is normally loaded: look it up without the import
    // machinery, which costs more than the lookup itself.
    static const char* const name = "quillmere2.gpu.offscreen";
    py::object module;
    PyObject* loaded = PyDict_GetItemString(PyImport_GetModuleDict(), name);  // borrowed
    if (loaded != nullptr && loaded != Py_None)
        module = py::reinterpret_borrow<py::object>(loaded);
    else
        module = py::module_::import(name);
    return module.attr("owner_key")();
}

long long side_of(py::handle value, const char* what) { return whole_number(value, what, 1, kMaxSide); }

// Zero is allowed here, unlike in side_of, so callers must cope with an empty target; distance_map
// throws when both sides are 0.
long long target_side(py::handle target, const char* name) {
    return whole_number(target.attr(name), std::string("A render target's ") + name, 0, kMaxSide);
}

std::pair<py::str, long long> surface_format(py::handle format) {
    static const std::pair<const char*, long long> kFormats[] = {{"R32F", 4}, {"RG32F", 8}, {"RGBA32F", 16}};
    if (auto text = utf8_of(format))
        for (auto [name, bytes] : kFormats)
            if (*text == name) return {py::str(name), bytes};
    raise_key_error(format);
}

Surface& surface_of(py::handle obj) {
    if (!is_instance<Surface>(obj))
        throw py::type_error("A scratch surface is needed here, not " +
                             qm::type_name(obj));
    return py::cast<Surface&>(obj);
}

namespace {

// Sides, owner and format are settled before any GPU object is created, so bad arguments fail
// without allocating a texture.
std::unique_ptr<Surface> new_surface(py::handle width, py::handle height, py::handle format) {
    auto surface = std::make_unique<Surface>();
    surface->width = side_of(width, "Surface width");
    surface->height = side_of(height, "Surface height");
    surface->owner = current_owner();
    auto [name, bytes] = surface_format(format);
    surface->format = name;
    // At the largest size, 32768 x 32768 in RGBA32F, this is 17179869184 bytes: too much for 32
    // bits, but well within long long.
    surface->nbytes = surface->width * surface->height * bytes;
    py::object types = import_attr("gpu", "types");
    surface->texture_color = types.attr("GPUTexture")(py::make_tuple(surface->width, surface->height),
                                                      py::arg("format") = surface->format);
    surface->framebuffer = types.attr("GPUFrameBuffer")(py::arg("color_slots") = surface->texture_color);
    return surface;
}

}  // namespace

py::object make_surface(py::handle width, py::handle height, py::handle format) {
    return py::cast(new_surface(width, height, format));
}

py::object take(py::handle width, py::handle height, py::handle format) {
    const long long w = side_of(width, "Surface width");
    const long long h = side_of(height, "Surface height");
    py::str name = surface_format(format).first;
    py::tuple key = py::make_tuple(current_owner(), w, h, name);
    py::dict entries = pool();
    if (entries.contains(key)) {
        py::list bucket = entries[key];
        if (py::len(bucket) > 0) {
            // The surface put in last comes out first. Nothing here clears it, so the borrower
            // must not count on blank pixels.
            py::object surface = bucket.attr("pop")();
            // An emptied bucket is removed with its key; a later put adds the key at the end,
            // making it the newest in eviction order.
            if (py::len(bucket) == 0) entries.attr("pop")(key);
            return surface;
        }
    }
    return make_surface(py::int_(w), py::int_(h), name);
}

void put(py::handle surface_obj) {
    const Surface& surface = surface_of(surface_obj);
    // A surface above the whole budget would not fit even in an empty pool, so it is turned away
    // before it evicts anything. RGBA32F at 4096 x 2048 is exactly 134217728 bytes and passes;
    // 4096 x 4096 is twice that and does not.
    if (surface.nbytes > kPoolBudget) return;
    py::dict entries = pool();
    // Recounted from the buckets on each call, so the total stays right after clear or pruning has
    // removed entries.
    long long used = 0;
    for (auto item : entries) used += bucket_bytes(item.second);
    // Whole buckets leave in the order their keys came in, oldest first.
    while (py::len(entries) > 0 && used + surface.nbytes > kPoolBudget) {
        py::object oldest = py::reinterpret_borrow<py::object>((*entries.begin()).first);
        used -= bucket_bytes(entries.attr("pop")(oldest));
    }
    // Fetched only after the eviction, which may have removed this very bucket. When the bucket
    // already holds four, the surface is not kept and lives only while something else refers to
    // it.
    py::object bucket = entries.attr("setdefault")(key_of(surface), py::list());
    if (py::len(bucket) < kBucketSize) bucket.attr("append")(surface_obj);
}

void define_surfaces(py::module_& m) {
    // `_pool` and the handle refer to the same dictionary, so a change made through either is seen
    // by both.
    tables.pool = keep(py::dict());
    m.attr("_pool") = tables.pool;
    m.attr("_POOL_BUDGET") = py::int_(kPoolBudget);

    qm::class_<Surface>(m, "Surface")
        .def(py::init([](py::object width, py::object height, py::object format) {
                 return new_surface(width, height, format);
             }),
             py::arg("width"), py::arg("height"), py::arg("format"))
        .def_readonly("width", &Surface::width)
        .def_readonly("height", &Surface::height)
        .def_readonly("owner", &Surface::owner)
        .def_readonly("format", &Surface::format)
        .def_readonly("nbytes", &Surface::nbytes)
        .def_readonly("texture_color", &Surface::texture_color)
        .def_readonly("framebuffer", &Surface::framebuffer)
        .def("bind", [](const Surface& s) { return s.framebuffer.attr("bind")(); },
             "The host's binding scope of this surface's framebuffer.")
        .def("__repr__", [](const Surface& s) {
            return "<Surface " + std::to_string(s.width) + "x" + std::to_string(s.height) + " " +
                   std::string(s.format) + ">";
        });

    m.def("_take", &take, py::arg("width"), py::arg("height"), py::arg("format"),
          "An idle pooled surface of the current window, size and format, or a new one.");
    m.def("_put", &put, py::arg("surface"), "Offer a surface back to the shared pool.");

    qm::class_<Loan>(m, "_Loan")
        .def("__enter__", &Loan::enter)
        .def("__exit__", [](Loan& loan, py::args) {
            // The exception details are ignored: the surface goes back either way, and returning
            // false lets an exception raised in the block carry on.
            loan.exit();
            return false;
        });

    qm::class_<Arena>(m, "Arena", "Reuse scratch targets within one composition, release every reference on exit.")
        .def(py::init([](py::object width, py::object height) {
                 return Arena{{}, side_of(width, "Arena width"), side_of(height, "Arena height"), py::dict(),
                              py::list()};
             }),
             py::arg("width"), py::arg("height"))
        .def_readonly("width", &Arena::width)
        .def_readonly("height", &Arena::height)
        .def_readonly("free", &Arena::free)
        .def_readonly("held", &Arena::held)
        .def("__enter__", [](py::object self) {
            initialised<Arena>(self);
            prune_closed_windows();
            return self;
        })
        .def("__exit__", [](Arena& arena, py::args) { arena_exit(arena); })
        .def("hold",
             [](Arena& arena, py::object format) {
                 // Bypasses `arena.free`, and the surface stays out of reach of temporary loans
                 // until arena_exit.
                 py::object surface = arena_take(arena, format);
                 arena.held.append(surface);
                 return surface;
             },
             py::arg("format") = "R32F", "A surface of the arena's size, held until the arena exits.")
        .def("temporary",
             [](py::object self, py::object format) {
                 initialised<Arena>(self);
                 // The format is checked here, so an unknown name fails at the call to temporary
                 // and not later when the block is entered.
                 return Loan(self, surface_format(format).first);
             },
             py::arg("format") = "R32F", "A surface of the arena's size, lent for one block.");
}

}  // namespace qm::coverage
