// Stacked exterior strokes: the outside parts of two or more strokes share
// each pixel, the top stroke first, each blended against the same backdrop.
#include "composer.hpp"
#include "qm_scopes.hpp"

#include <utility>

namespace qm::composer {

// Composes several strokes into `target` in one front-to-back sweep. Each stroke is painted
// against the untouched `base`, then two passes add its share to a running colour (`acc`) and a
// running coverage (`cover`), and a last pass puts the result over `base`. Both running buffers
// come in pairs that swap after each stroke, so no accumulation pass reads what it writes. The
// strokes must come top first, because each one reads the coverage left by those before it.
void stroke_exterior(const PassRunner& pass, py::handle base, py::handle target, py::handle alpha,
                     const std::vector<py::object>& strokes, py::handle arena, py::handle bounds) {
    py::object zero = coverage_attr("_ZERO");
    py::object coverage = coverage_attr("coverage");
    py::object acc = arena.attr("hold")("RGBA32F");
    py::object cover = arena.attr("hold")();
    // The first stroke already reads both buffers, so they are filled before the loop; with no
    // strokes the finishing pass reads them just as they are here.
    pass("fx_zero", acc, zero, py::dict(), py::dict(), py::dict());
    pass("fx_zero", cover, zero, py::dict(), py::dict(), py::dict());

    ScopeStack loans;
    loans.run([&] {
        py::object next_acc = loans.enter(arena.attr("temporary")("RGBA32F"));
        py::object next_cover = loans.enter(arena.attr("temporary")());
        py::object painted = loans.enter(arena.attr("temporary")("RGBA32F"));
        for (const py::object& params : strokes) {
            const double opacity = effect_opacity(params);
            // A scope for each stroke, so its coverage maps are given up before the next stroke
            // asks for its own.
            ScopeStack map;
            map.run([&] {
                py::object maps = map.enter(coverage(alpha, "Stroke", params, arena));
                // `painted` is reused by every stroke, so its content must be consumed by the
                // accumulate pass below before the next turn.
                paint(pass, base, painted, alpha, maps, py::str("Stroke"), params, false, bounds, true);

                py::dict kinds, values;
                kinds["opacity"] = "FLOAT";
                values["opacity"] = opacity;
                py::dict sums;
                sums["acc_tex"] = acc.attr("texture_color");
                sums["cover_tex"] = cover.attr("texture_color");
                sums["painted_tex"] = painted.attr("texture_color");
                sums["maps_tex"] = maps.attr("texture_color");
                pass("fx_stroke_accumulate", next_acc, tables.accumulate, sums, kinds, values);
                py::dict share;
                share["cover_tex"] = cover.attr("texture_color");
                share["maps_tex"] = maps.attr("texture_color");
                // Reads the same old `cover` as the accumulate pass above. Swapping between the
                // two would make this stroke's own coverage count against it.
                pass("fx_stroke_cover", next_cover, tables.cover, share, kinds, values);
            });
            std::swap(acc, next_acc);
            std::swap(cover, next_cover);
        }
        py::dict samplers;
        samplers["image"] = base.attr("texture_color");
        samplers["acc_tex"] = acc.attr("texture_color");
        samplers["cover_tex"] = cover.attr("texture_color");
        // Must stay inside the loans' scope: after an odd number of swaps `acc` and `cover` name
        // the borrowed buffers, after an even number the held ones.
        pass("fx_stroke_finish", target, tables.stroke_finish, samplers, py::dict(), py::dict());
    });
}

void define_strokes(py::module_& m) {
    m.def(
        "_stroke_exterior",
        [](py::object base, py::object target, py::object alpha, py::object strokes, py::object arena,
           py::object bounds) {
            std::vector<py::object> records;
            // Collects the strokes with a reference to each before any pass runs, so an iterable
            // that fails part-way leaves nothing drawn.
            for (py::handle stroke : strokes) records.push_back(py::reinterpret_borrow<py::object>(stroke));
            stroke_exterior(PassRunner(), base, target, alpha, records, arena, bounds);
        },
        py::arg("base"), py::arg("target"), py::arg("alpha"), py::arg("strokes"), py::arg("arena"),
        py::arg("bounds"), "Top stroke takes its share first; each blends against the same backdrop.");
}

}  // namespace qm::composer
