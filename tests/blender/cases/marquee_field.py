"""quillmere2.gpu.marquee_field: half-float masks uploaded and read back, a
pass body of the caller's, the polygon, image, combine, invert, step
(grow and shrink), blur, fade and threshold passes."""
import numpy as np

from ._common import image, left_out, remove

W, H = 11, 9


def _mask(seed, soft=True):
    rng = np.random.default_rng(seed)
    values = (rng.uniform(0, 1, (H, W)) > 0.55).astype(np.float32)
    if soft:
        values *= rng.choice([0.25, 0.5, 1.0], (H, W)).astype(np.float32)
    return values


def _surface(values):
    from quillmere2.gpu import marquee_field as mf
    values = np.asarray(values, np.float32)
    return mf.Surface(values.shape[1], values.shape[0], values)


def _run(call):
    """An entry that calls `call` with the module."""
    def run():
        from quillmere2.gpu import marquee_field as mf
        return call(mf)
    return run


def _read(call):
    """An entry that reads back the mask `call` makes."""
    return _run(lambda mf: call(mf).read())


def _combined(mf):
    a, b = _surface(_mask(1)), _surface(_mask(2))
    return np.stack([mf.combine(a, b, mode).read() for mode in ("ADD", "SUBTRACT", "INTERSECT")])


def _modified(mf):
    a = _surface(_mask(3, soft=False))
    return np.stack([mf.modify(a, action, 2).read() for action in ("FEATHER", "BORDER", "SMOOTH", "EXPAND",
                                                                   "CONTRACT", "NONE")])


def from_image():
    from quillmere2.gpu import marquee_field as mf, textures
    pixels = np.zeros((6, 8, 4), np.float32)
    pixels[..., 0] = np.random.default_rng(4).uniform(-0.5, 1.5, (6, 8))
    pixels[..., 3] = 1.0
    made = image("qm job mask source", pixels)
    try:
        placed = mf.from_image(made, W, H, [(1 / 8, 0, -1 / 8), (0, 1 / 6, -1 / 6)], False).read()
        inverted = mf.from_image(made, 8, 6, [(1 / 8, 0, 0), (0, 1 / 6, 0)], True).read()
        return placed, inverted
    finally:
        textures.invalidate()
        remove(made)


DRAWS = {
    # values below, at and beyond [0, 1], kept at half precision
    "upload and read back": _read(lambda mf: _surface(np.linspace(-1.5, 2.5, W * H).reshape(H, W) + 1 / 3000)),
    "a caller's pass body": _read(lambda mf: mf.render(W, H, "void main(){ result = vec4(floor(gl_FragCoord.x)"
                                                            " + 0.1 * floor(gl_FragCoord.y) + f); }",
                                                       (), [("FLOAT", "f", 0.25)])),
    "polygon": _read(lambda mf: mf.polygon(W, H, [(1.25, 1.25), (9.75, 2.25), (4.25, 7.75), (2.0, 5.5)])),
    "combine": _run(_combined),
    "invert": _read(lambda mf: mf.invert(_surface(_mask(5) * 1.5 - 0.25))),
    "grow": _read(lambda mf: mf.morphology(_surface(_mask(6)), 4, True)),
    "shrink": _read(lambda mf: mf.morphology(_surface(1 - _mask(7, soft=False)), 2, False)),
    "box blur": _read(lambda mf: mf.blur(_surface(_mask(8)), 2, False)),
    "gaussian blur along x": _read(lambda mf: mf.blur(_surface(_mask(9)), 3, True, [(1.0, 0.0)])),
    "modify: feather, border, smooth, expand, contract, other": _run(_modified),
    "from an image": from_image,
}


def _fresh_render_and_read():
    from quillmere2.gpu import marquee_field as mf
    out = mf.combine(_surface(_mask(1)), _surface(_mask(2)), "ADD").read()
    assert out.shape == (H, W), out.shape


FRESH = {"render and read back": _fresh_render_and_read}

TESTS = {
    "tests/gpu/test_marquee_field.py": left_out(always=[
        # they look into the stand-in's shader declarations or patch GPUShader
        "test_pairs_in_another_order_build_another_program",
        "test_body_alone_declares_pos_and_result_only",
        "test_morphology_steps",
        "test_fractional_radius_is_rounded_once",
        "test_huge_radius_covers_the_mask",
        "test_blur_of_radius_zero_copies_in_one_pass_per_direction",
        "test_blur_without_a_radius_copies",
        "test_a_blur_wider_than_the_mask_reads_no_further_but_divides_by_its_radius",
        "test_a_huge_blur_radius_spreads_the_mask_to_nothing",
    ]),
    "tests/gpu/test_marquee_field_hostile.py": left_out(always=[
        # a child interpreter on the stand-in host
        "test_in_a_child_interpreter",
        # the host checks pass values itself: Blender takes a string as a
        # sequence (ValueError), lets the error of a number that raises
        # through, and 3.4 accepts a count that does not fit the uniform
        "test_render_entries[textures9-parameters9-TypeError]",
        "test_render_entries[textures10-parameters10-ValueError]",
        "test_render_entries[textures13-parameters13-TypeError]",
    ]),
}
