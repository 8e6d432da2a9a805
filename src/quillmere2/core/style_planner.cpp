// Style scopes of one level of the layer tree.
//
// A style layer (a leaf "ADJUST" layer whose `adjust_type` is a style kind)
// decorates the layers below it at its level. `plan` takes the nodes of one
// level, bottom first, takes the style layers out and wraps the nodes they
// decorate into scopes (`StylePlanner`): a clipped style, a "STACK" style or
// an "AUTO" style under a caller's flag merges everything from its base (or
// from the bottom) into one scope; any other style decorates each drawable
// unit (a drawable node with the clipped nodes directly above it) on its
// own. A scope that still takes styles (`bundled`) and is alone in what a
// further unmasked style decorates takes that style in place; otherwise the
// new style wraps it. The draw-list builder and the layered-file exporter
// consume the plan; nothing here renders or keeps state between calls.
#include "qm_module.hpp"
#include "qm_py.hpp"

#include <cstddef>
#include <optional>
#include <unordered_set>
#include <vector>

namespace {

namespace py = pybind11;
using qm::equal;
using qm::item;  // node[0] is a tree node's layer, node[1] its children
using qm::truthy;

py::handle g_scope;  // the StylePlanner class
py::handle g_types;  // TYPES of core.effects

bool is_scope(py::handle node) {
    const int r = PyObject_IsInstance(node.ptr(), g_scope.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool is_adjust(py::handle layer) { return equal(layer.attr("layer_type"), py::str("ADJUST")); }

bool is_effect(py::object node) {
    if (is_scope(node) || !item(node, 1).is_none()) return false;
    py::object layer = item(node, 0);
    if (!is_adjust(layer)) return false;
    const int r = PySequence_Contains(g_types.ptr(), layer.attr("adjust_type").ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool drawable(py::object node) {
    return is_scope(node) || !item(node, 1).is_none() || !is_adjust(item(node, 0));
}

bool clipped(py::object node) { return !is_scope(node) && truthy(item(node, 0).attr("clip_to_below")); }

py::object first_layer(py::object node) {
    // Scopes are walked with a visited set: a scope that holds itself as its
    // first node (directly or through others) has no first layer.
    std::unordered_set<PyObject*> seen;
    std::vector<py::object> held;  // keeps the visited scopes, and so their addresses, alive
    while (is_scope(node)) {
        if (!seen.insert(node.ptr()).second)
            throw py::value_error("A style scope holds itself as its first node and has no first layer");
        held.push_back(node);
        py::object nodes = node.attr("nodes");
        const Py_ssize_t size = PyObject_Size(nodes.ptr());
        if (size < 0) throw py::error_already_set();
        if (size == 0) return py::none();
        node = item(nodes, 0);
    }
    return item(node, 0);
}

bool bundleable(py::object layer) { return !truthy(layer.attr("use_mask")) || layer.attr("mask").is_none(); }

py::list as_list(const std::vector<py::object>& nodes) {
    py::list list(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) list[i] = nodes[i];
    return list;
}

py::object new_scope(const std::vector<py::object>& nodes, const py::object& effect, bool bundled, bool direct) {
    py::list effects;
    effects.append(effect);
    return py::reinterpret_borrow<py::object>(g_scope)(as_list(nodes), effects, py::bool_(bundled),
                                                       py::bool_(direct));
}

// Whether `scope`, alone in what `effect` decorates, takes it in place.
bool joins(const py::object& scope, const py::object& effect) {
    return is_scope(scope) && truthy(scope.attr("bundled")) && bundleable(effect);
}

// The highest position holding a drawable, unclipped node.
std::optional<std::size_t> top_base(const std::vector<py::object>& output) {
    for (std::size_t k = output.size(); k-- > 0;)
        if (drawable(output[k]) && !clipped(output[k])) return k;
    return std::nullopt;
}

py::list plan(py::object nodes, py::object isolated, py::object style_stack) {
    std::vector<py::object> output;
    std::optional<std::size_t> base;  // where a clipped style attaches
    for (py::handle handle : nodes) {
        auto node = py::reinterpret_borrow<py::object>(handle);
        if (!is_effect(node)) {
            output.push_back(node);
            if (drawable(node) && !clipped(node)) base = output.size() - 1;
            continue;
        }
        py::object effect = item(node, 0);
        if (!truthy(effect.attr("visible"))) continue;  // hidden styles are dropped
        py::object mode = qm::attr_or(effect, "style_planner", py::str("AUTO"));
        const bool clip = truthy(effect.attr("clip_to_below"));
        const bool merged = clip || equal(mode, py::str("STACK")) ||
                            (equal(mode, py::str("AUTO")) && (truthy(isolated) || truthy(style_stack)));

        if (merged) {
            // One scope over everything from the clip base (or the bottom) up.
            const std::optional<std::size_t> start = clip ? base : std::optional<std::size_t>(0);
            if (!start || *start >= output.size()) continue;  // nothing below: dropped
            std::vector<py::object> part(output.begin() + static_cast<std::ptrdiff_t>(*start), output.end());
            if (part.size() == 1 && joins(part[0], effect)) {
                part[0].attr("effects").attr("append")(effect);
            } else {
                const bool direct = clip && part.size() == 1 && !is_scope(part[0]) && drawable(part[0]);
                py::object scope = new_scope(part, effect, bundleable(effect), direct);
                output.resize(*start);
                output.push_back(scope);
            }
            base = start;
            continue;
        }

        // Per unit: each drawable node with the clipped drawable nodes
        // directly above it gets the style on its own.
        std::vector<py::object> decorated;
        std::size_t i = 0;
        while (i < output.size()) {
            py::object first = output[i++];
            if (!drawable(first)) {
                decorated.push_back(first);
                continue;
            }
            std::vector<py::object> unit{first};
            while (i < output.size() && drawable(output[i]) && clipped(output[i])) unit.push_back(output[i++]);
            if (unit.size() == 1 && joins(first, effect)) {
                first.attr("effects").attr("append")(effect);
                decorated.push_back(first);
            } else {
                decorated.push_back(new_scope(unit, effect, bundleable(effect), unit.size() == 1 && !is_scope(first)));
            }
        }
        output = std::move(decorated);
        base = top_base(output);
    }
    return as_list(output);
}

// The scope class: four slots, no instance dictionary, only a constructor
// that stores its arguments as they are.
py::object make_scope_class(py::module_& m) {
    py::cpp_function init(
        [](py::object self, py::object nodes, py::object effects, py::object bundled, py::object direct) {
            self.attr("nodes") = nodes;
            self.attr("effects") = effects;
            self.attr("bundled") = bundled;
            self.attr("direct") = direct;
        },
        py::name("StylePlanner"), py::arg("self"), py::arg("nodes"), py::arg("effects"), py::arg("bundled") = false,
        py::arg("direct") = false);
    py::dict body;
    body["__module__"] = m.attr("__name__");
    body["__qualname__"] = py::str("StylePlanner");
    body["__doc__"] = py::str("A style scope: the nodes that its style layers decorate, and those style layers.");
    body["__slots__"] = py::make_tuple("nodes", "effects", "bundled", "direct");
    PyObject* method = PyInstanceMethod_New(init.ptr());
    if (method == nullptr) throw py::error_already_set();
    body["__init__"] = py::reinterpret_steal<py::object>(method);
    return py::module_::import("builtins").attr("type")("StylePlanner", py::tuple(), body);
}

void fill(py::module_& m) {
    py::object types = py::module_::import("quillmere2.core.effects").attr("TYPES");
    g_types = qm::keep(types);
    m.attr("TYPES") = types;

    py::object scope = make_scope_class(m);
    g_scope = qm::keep(scope);
    m.attr("StylePlanner") = scope;
    m.def("is_effect", &is_effect, py::arg("node"), "Whether a node is a style layer.");
    m.def("drawable", &drawable, py::arg("node"), "Whether a node draws pixels of its own.");
    m.def("clipped", &clipped, py::arg("node"), "Whether a node is clipped to the nodes below it.");
    m.def("first_layer", &first_layer, py::arg("node"), "The layer item that stands for a node, or None.");
    m.def("bundleable", &bundleable, py::arg("layer"), "Whether a style layer may join a scope that takes styles.");
    m.def("plan", &plan, py::arg("nodes"), py::arg("isolated") = false, py::arg("style_stack") = false,
          "The nodes of one level with its style layers planned into style scopes.");
}

}  // namespace

QM_DEFINE_MODULE(fill, "Style scopes of one level of the layer tree.")
