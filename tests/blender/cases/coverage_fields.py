"""quillmere2.gpu.coverage_fields: the distance passes (seed, jump flood,
map), the shape, transfer, stroke-map and host-alpha passes through the
coverage maps of every style kind, and the lookup and contour textures."""
import numpy as np

from ._common import left_out


def _alpha():
    """A small layer coverage: two blocks joined, soft pixels, one under the
    coverage threshold."""
    a = np.zeros((14, 17), np.float32)
    a[4:10, 5:9] = 1.0
    a[6:8, 9:12] = 1.0
    a[5, 4] = 0.4
    a[9, 9] = 0.6
    a[3, 6] = 0.002
    a[11:13, 13:15] = 0.7
    return a


def _coverage(kind, params):
    def run():
        from coverage_harness import View, read
        from quillmere2.gpu import coverage_fields as cf
        alpha = _alpha()
        h, w = alpha.shape
        try:
            with cf.Arena(w, h) as arena:
                with cf.coverage(View(alpha), kind, params, arena) as maps:
                    return read(maps)
        finally:
            cf.clear()
    return run


def _distance(**options):
    def run():
        from coverage_harness import View, read
        from quillmere2.gpu import coverage_fields as cf
        alpha = _alpha()
        h, w = alpha.shape
        try:
            with cf.Arena(w, h) as arena:
                target = arena.hold("R32F")
                cf._distance_map(View(alpha), target, arena=arena, **options)
                return read(target)
        finally:
            cf.clear()
    return run


def host_alpha():
    """The host-alpha pass with a mask and a clip base moved by the clip rows."""
    from coverage_harness import read, texture
    from quillmere2.gpu import coverage_fields as cf, effects
    rng = np.random.default_rng(5)
    layer, mask, clip, clip_mask = (rng.uniform(0, 1, (6, 8, 4)).astype(np.float32) for _ in range(4))
    target = cf.Surface(8, 6, "R32F")
    effects.pass_draw("fx_host_alpha", target, cf.ALPHA,
                      {"image": texture(layer), "host_mask": texture(mask), "clip_tex": texture(clip),
                       "clip_mask": texture(clip_mask)},
                      {"flags": "IVEC4", "clip0": "VEC4", "clip1": "VEC4", "clip_opacity": "FLOAT",
                       "clip_inverse": "INT"},
                      {"flags": (1, 1, 1, 1), "clip0": (1.0, 0.0, -0.25, 0.0), "clip1": (0.0, 1.0, 0.0, 0.0),
                       "clip_opacity": 0.8, "clip_inverse": 0})
    return read(target)


def lookup_textures():
    from coverage_harness import read
    from quillmere2.gpu import coverage_fields as cf
    try:
        table = cf.lut_texture("qm job table", np.arange(12, dtype=np.float32).reshape(4, 3) / 11)
        contour = cf.contour_texture({"Custom": {"points": [{"input": 0, "output": 0.2}, {"input": 0.4, "output": 1},
                                                            {"input": 1, "output": 0.1}]}})
        return read(table), read(contour)[:, ::64]
    finally:
        cf.clear()


CONTOUR = {"Custom": {"points": [{"input": 0, "output": 0}, {"input": 0.5, "output": 1}, {"input": 1, "output": 0.3}]}}

DRAWS = {
    "distance map": _distance(inside=False, precise_mode=False, grow=3, soft=2, stroke=False, boundary=False,
                              complement=False),
    "distance map, precise inside": _distance(inside=True, precise_mode=True, grow=0.5, soft=3.5, stroke=False,
                                              boundary=True, complement=False),
    "stroke maps, outside": _coverage("Stroke", {"size": 3}),
    "stroke maps, centre": _coverage("Stroke", {"size": 3.5, "position": "Center"}),
    "outer glow, contour": _coverage("OuterGlow", {"size": 5, "spread": 0.2, "range": 0.5, "contour": CONTOUR}),
    "outer glow, precise": _coverage("OuterGlow", {"size": 4, "spread": 0.3, "technique": "Precise", "range": 0.6}),
    "inner glow, centre": _coverage("InnerGlow", {"size": 4, "spread": 0.5, "source": "Center"}),
    "drop shadow, noise": _coverage("DropShadow", {"size": 2, "angle": -45, "distance": 2.5, "noise": 0.3}),
    "inner shadow": _coverage("InnerShadow", {"size": 3, "spread": 0.4, "angle": 30, "distance": 2}),
    "satin": _coverage("Satin", {"size": 3, "technique": "Precise", "source": "Center", "range": 0.1, "angle": 90,
                                 "distance": 4}),
    "host alpha, mask and clip": host_alpha,
    "lookup and contour textures": lookup_textures,
}


def max_texture_size():
    import gpu
    return gpu.capabilities.max_texture_size_get()


FACTS = {
    # lookup tables are refused beyond it
    "largest texture side": max_texture_size,
}


def surfaces_return_to_the_window_pool():
    """An arena's surfaces go back to the pool of the current window and the
    next arena there takes them again."""
    from quillmere2.gpu import coverage_fields as cf
    cf.clear()
    try:
        with cf.Arena(6, 5) as arena:
            first = arena.hold("RG32F")
        assert len(cf._pool) == 1, cf._pool
        with cf.Arena(6, 5) as arena:
            assert arena.hold("RG32F") is first
    finally:
        cf.clear()
    assert not cf._pool


CHECKS = {
    "surfaces return to the pool of the current window": surfaces_return_to_the_window_pool,
}

TESTS = {
    "tests/gpu/test_coverage_fields.py": left_out(),
    "tests/gpu/test_coverage_fields_hostile.py": left_out(),
}
