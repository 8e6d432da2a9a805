// Per-window pool of RGBA32F offscreen buffers: idle buckets that GPU passes
// take buffers from and hand them back to, a cache of buffer pairs, and the
// sweeps that free what belongs to closed windows or everything.
//
// Every byte count uses the width and height the caller passes with a buffer
// (16 bytes a pixel). A buffer is pooled only under its own size, so a
// request is never answered with a buffer of another size, and every size a
// byte count reads is a real, positive number of pixels.
#include "offscreen.hpp"
#include "qm_array.hpp"
#include "qm_gpu.hpp"

#include <optional>
#include <string>
#include <utility>

namespace qm::offscreen {

Tables tables;

std::pair<py::int_, py::int_> checked_size(py::handle w, py::handle h, const char* function) {
    return {py::int_(qm::whole_number(w, std::string(function) + " width", 1, qm::kMaxPixelSide)),
            py::int_(qm::whole_number(h, std::string(function) + " height", 1, qm::kMaxPixelSide))};
}

namespace {

constexpr long long kIdleBytes = 268435456;  // 256 MiB of idle buffers
constexpr Py_ssize_t kIdleBuffers = 32;
constexpr Py_ssize_t kPairs = 16;
constexpr long long kPairBytes = 268435456;  // 256 MiB, each pair w * h * 32
constexpr long long kBytesPerPixel = 16;
constexpr long long kBytesPerPairPixel = 32;

py::object buffer_id(py::handle off) { return py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(off.ptr())); }

py::tuple make_key(py::object owner, py::object w, py::object h) { return py::make_tuple(owner, w, h); }

// Width times height times `bytes_per_pixel` of a key. Keys hold the sizes
// callers passed, as ints (checked when a buffer is asked for, equal to the
// buffer's own when it is handed back).
py::object key_bytes(py::handle key, long long bytes_per_pixel) {
    py::tuple t = qm::table_entry(key, 3, "the offscreen pool's keys");
    return t[1] * t[2] * py::int_(bytes_per_pixel);
}

// The buffer's own width or height, or nothing when it cannot tell (a freed
// buffer) or tells no size in pixels.
std::optional<long long> own_side(py::handle off, const char* name) {
    py::object value;
    try {
        value = off.attr(name);
    } catch (py::error_already_set& e) {
        if (error_is(e, {PyExc_RuntimeError, PyExc_ReferenceError, PyExc_AttributeError})) return std::nullopt;
        throw;
    }
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) return std::nullopt;
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || n < 1) return std::nullopt;
    return n;
}

// Whether a size a caller hands a buffer back with is that side of the
// buffer: an int (or an index) or a float of the same whole value. Anything
// else (NaN, infinities, fractions, other numbers, other objects) is not.
bool is_side(py::handle value, long long own) {
    if (PyBool_Check(value.ptr())) return false;
    if (PyFloat_Check(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr()) == static_cast<double>(own);
    if (!PyIndex_Check(value.ptr())) return false;
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) {
        PyErr_Clear();
        return false;
    }
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return overflow == 0 && n == own;
}

// The bucket of `key`, made empty and stored when the key has none.
py::list bucket_for(py::handle key) {
    auto pool = py::reinterpret_borrow<py::dict>(tables.pool);
    if (!pool.contains(key)) pool[key] = py::list();
    return pool[key];
}

// Disposes of every buffer under the keys taken from `dict` that `drop`
// selects, removing those keys first (a sweep stopped by an error leaves the
// keys it already handled removed).
template <class Select>
void sweep(py::handle dict_handle, Select drop) {
    auto dict = py::reinterpret_borrow<py::dict>(dict_handle);
    py::list keys(dict.attr("keys")());
    for (py::handle key : keys) {
        if (!drop(key)) continue;
        py::object buffers = dict.attr("pop")(key);
        for (py::handle off : buffers) dispose(off);
    }
}

}  // namespace

py::int_ owner_key() {
    py::object window = import_attr("bpy", "context").attr("window");
    if (truthy(window)) return window.attr("as_pointer")();
    return py::int_(0);
}

py::set live_owners() {
    py::set owners;
    for (py::handle manager : import_attr("bpy", "data").attr("window_managers"))
        for (py::handle window : manager.attr("windows")) owners.add(window.attr("as_pointer")());
    owners.add(py::int_(0));
    return owners;
}

void dispose(py::handle off) {
    py::reinterpret_borrow<py::dict>(tables.owners).attr("pop")(buffer_id(off), py::none());
    try {
        off.attr("free")();
    } catch (py::error_already_set& e) {
        if (!error_is(e, {PyExc_RuntimeError, PyExc_ReferenceError})) throw;
    }
}

py::object acquire_offscreen(py::object width, py::object height) {
    const std::pair<py::int_, py::int_> size = checked_size(width, height, "acquire_offscreen");
    const py::int_ w = size.first, h = size.second;
    py::int_ owner = owner_key();
    py::list bucket = bucket_for(make_key(owner, w, h));
    if (py::len(bucket) > 0) return bucket.attr("pop")();
    py::object off = new_rgba32f_offscreen(w, h);
    py::reinterpret_borrow<py::dict>(tables.owners)[buffer_id(off)] = owner;
    return off;
}

void release_offscreen(py::object off, py::object w, py::object h) {
    if (off.is_none()) return;

    auto pool = py::reinterpret_borrow<py::dict>(tables.pool);
    py::object used = py::int_(0);
    Py_ssize_t idle = 0;
    for (auto item : pool) {
        Py_ssize_t count = py::len(item.second);
        if (count == 0) continue;
        used = used + key_bytes(item.first, kBytesPerPixel) * py::int_(count);
        idle += count;
    }

    py::object current = owner_key();
    py::object owner = py::reinterpret_borrow<py::dict>(tables.owners).attr("get")(buffer_id(off), current);
    auto in_bucket = [&](py::handle key) {
        py::object bucket = pool.attr("get")(key);
        if (bucket.is_none()) return false;
        for (py::handle held : bucket)
            if (held.ptr() == off.ptr()) return true;
        return false;
    };

    // Handed back with a size that is not its own, the buffer would later be
    // handed out for that size: it is freed instead, unless it already waits
    // in the bucket of its own size (a second hand-back changes nothing).
    const std::optional<long long> own_w = own_side(off, "width");
    const std::optional<long long> own_h = own_side(off, "height");
    if (!own_w || !own_h || !is_side(w, *own_w) || !is_side(h, *own_h)) {
        if (!own_w || !own_h || !in_bucket(make_key(owner, py::int_(*own_w), py::int_(*own_h)))) dispose(off);
        return;
    }

    // The sizes given equal the buffer's own; as ints they key its bucket
    // as the numbers given do, whatever type the caller used.
    py::tuple key = make_key(owner, py::int_(*own_w), py::int_(*own_h));
    py::list bucket = bucket_for(key);
    if (in_bucket(key)) return;  // already handed back: stays once

    py::object bytes = key_bytes(key, kBytesPerPixel);
    if (!live_owners().contains(owner) || used + bytes > py::int_(kIdleBytes) || idle >= kIdleBuffers) {
        dispose(off);
        return;
    }
    bucket.append(off);
}

py::list get_offscreens(py::object width, py::object height) {
    const std::pair<py::int_, py::int_> size = checked_size(width, height, "get_offscreens");
    const py::int_ w = size.first, h = size.second;
    auto pairs = py::reinterpret_borrow<py::dict>(tables.pairs);
    py::tuple key = make_key(owner_key(), w, h);
    py::list pair;
    if (pairs.contains(key)) {
        pair = pairs.attr("pop")(key);  // re-inserted below: most recently used
    } else {
        py::object first = new_rgba32f_offscreen(w, h);
        py::object second = new_rgba32f_offscreen(w, h);
        pair = py::list();
        pair.append(first);
        pair.append(second);
    }
    pairs[key] = pair;

    auto over_limits = [&] {
        Py_ssize_t count = py::len(pairs);
        if (count <= 1) return false;
        if (count > kPairs) return true;
        py::object bytes = py::int_(0);
        for (auto item : pairs) bytes = bytes + key_bytes(item.first, kBytesPerPairPixel);
        return bytes > py::int_(kPairBytes);
    };
    while (over_limits()) {
        auto oldest = py::reinterpret_borrow<py::object>((*pairs.begin()).first);
        py::object evicted = pairs.attr("pop")(oldest);
        for (py::handle off : evicted) dispose(off);
    }
    return pair;
}

void prune_closed_windows() {
    py::set live = live_owners();
    auto closed = [&](py::handle key) { return !live.contains(qm::table_entry(key, 3, "the offscreen pool's keys")[0]); };
    sweep(tables.pool, closed);
    sweep(tables.pairs, closed);
}

void clear() {
    for (py::handle table : {tables.pool, tables.pairs}) {
        auto dict = py::reinterpret_borrow<py::dict>(table);
        for (auto item : dict)
            for (py::handle off : item.second) dispose(off);
        dict.clear();
    }
    py::reinterpret_borrow<py::dict>(tables.owners).clear();
}

}  // namespace qm::offscreen
