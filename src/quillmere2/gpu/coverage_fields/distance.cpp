// Jump-flood distance maps: a seed pass marks one side of a coverage edge, a
// few jump passes with halving steps carry the nearest seed to every pixel,
// and a map pass turns the distance into a grown shape, a falloff or a band.
#include "coverage_fields.hpp"
#include "qm_array.hpp"
#include "qm_scopes.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace qm::coverage {

namespace {

// The first jump of the flood: the largest power of two below the reach, 0
// for a reach of 1.
long long first_jump(double reach) {
    const int steps = static_cast<int>(std::ceil(std::log2(reach)));
    return (1LL << steps) / 2;
}

}  // namespace

void distance_map(const PassRunner& pass, py::handle alpha, py::handle target, const DistanceOptions& options,
                  py::handle arena) {
    const long long width = target_side(target, "width");
    const long long height = target_side(target, "height");
    const double reach = py_min(py_max(2.0, options.grow + options.soft + 2.0),
                                static_cast<double>(std::max(width, height)));
    if (!(reach >= 1.0)) throw py::value_error("A distance map needs a target with pixels");

    ScopeStack loans;
    loans.run([&] {
        py::object a = loans.enter(arena.attr("temporary")("RGBA32F"));
        py::object b = loans.enter(arena.attr("temporary")("RGBA32F"));
        py::object image = alpha.attr("texture_color");

        // One pair of mappings for the seed pass, extended for the map pass.
        py::dict kinds, values;
        kinds["inside"] = "INT";
        values["inside"] = flag(options.inside);
        kinds["precise_mode"] = "INT";
        values["precise_mode"] = flag(options.precise_mode);
        py::dict seed_samplers;
        seed_samplers["image"] = image;
        pass("fx_seed", a, tables.seed, seed_samplers, kinds, values);

        auto jump = [&](long long step) {
            py::dict samplers, jump_kinds, jump_values;
            samplers["image"] = image;
            samplers["field"] = a.attr("texture_color");
            jump_kinds["precise_mode"] = "INT";
            jump_values["precise_mode"] = flag(options.precise_mode);
            jump_kinds["jump"] = "INT";
            jump_values["jump"] = py::int_(step);
            pass("fx_jump", b, tables.jump, samplers, jump_kinds, jump_values);
            std::swap(a, b);
        };
        for (long long step = first_jump(reach); step >= 1; step /= 2) jump(step);
        jump(1);
        jump(1);

        kinds["geometry"] = "VEC2";
        values["geometry"] = py::make_tuple(options.grow, options.soft);
        kinds["stroke"] = "INT";
        values["stroke"] = flag(options.stroke);
        kinds["boundary"] = "INT";
        values["boundary"] = flag(options.boundary);
        kinds["complement"] = "INT";
        values["complement"] = flag(options.complement);
        py::dict map_samplers;
        map_samplers["image"] = image;
        map_samplers["field"] = a.attr("texture_color");
        pass("fx_map", target, tables.map, map_samplers, kinds, values);
    });
}

void define_distance(py::module_& m) {
    m.def(
        "_distance_map",
        [](py::object alpha, py::object target, py::object inside, py::object precise_mode, py::object grow,
           py::object soft, py::object stroke, py::object boundary, py::object complement, py::object arena) {
            DistanceOptions options;
            options.inside = truthy(inside);
            options.precise_mode = truthy(precise_mode);
            options.grow = shader_number(grow, "The distance map's grow");
            options.soft = shader_number(soft, "The distance map's soft");
            options.stroke = truthy(stroke);
            options.boundary = truthy(boundary);
            options.complement = truthy(complement);
            distance_map(PassRunner(), alpha, target, options, arena);
        },
        py::arg("alpha"), py::arg("target"), py::kw_only(), py::arg("inside"), py::arg("precise_mode"),
        py::arg("grow"), py::arg("soft"), py::arg("stroke"), py::arg("boundary"), py::arg("complement"),
        py::arg("arena"), "Render a jump-flood distance map of `alpha` into `target`.");
}

}  // namespace qm::coverage
