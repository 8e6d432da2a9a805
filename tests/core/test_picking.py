"""Layer picking: single texels read through the flat-colour table, a one-texel
GPU pass or, when that pass raises RuntimeError, the pixels on the CPU; and
the top-down walk through groups, masks, clipping, locked and hidden layers.

Every walk runs on both paths: "gpu" as it is, "cpu" with the one-texel pass
raising RuntimeError. GPU values carry half precision (the pass writes into
an R16F surface), so the references use values that half precision holds.
"""
import types

import bpy
import gpu
import numpy as np
import pytest

from quillmere2.core import picking, utils
from quillmere2.gpu import marquee_field, offscreen, textures, upload_cache

W, H = 8, 6


def no_gpu(*args, **kwargs):
    raise RuntimeError("the GPU is not available")


@pytest.fixture(params=["gpu", "cpu"])
def path(request, monkeypatch):
    if request.param == "cpu":
        monkeypatch.setattr(marquee_field, "render", no_gpu)
    return request.param


@pytest.fixture
def uploads(monkeypatch):
    """The names of the images whose texture the sampler asks for, in order."""
    asked = []
    real = upload_cache.texture_for_image

    def recording(image, *args, **kwargs):
        asked.append(image.name)
        return real(image, *args, **kwargs)

    monkeypatch.setattr(upload_cache, "texture_for_image", recording)
    return asked


def image(name, pixels):
    """A float image holding `pixels` (h, w, 4)."""
    pixels = np.asarray(pixels, np.float32)
    made = utils.new_image(name, pixels.shape[1], pixels.shape[0])
    utils.np_to_image(made, pixels)
    return made


def alpha_image(name, alpha, size=(W, H)):
    """An image of the given alpha (a number or an (h, w) array), colour 1."""
    pixels = np.ones((size[1], size[0], 4), np.float32)
    pixels[..., 3] = alpha
    return image(name, pixels)


# -- point sampling ------------------------------------------------------------


def test_flat_colour_answers_from_the_table_without_the_gpu(monkeypatch):
    img = alpha_image("flat", 0.0, (4, 4))
    textures.set_solid(img.name, np.array([0.2, 0.4, 0.6, 0.8]))
    for module, name in ((upload_cache, "texture_for_image"), (marquee_field, "render")):
        monkeypatch.setattr(module, name, lambda *a, **k: pytest.fail("the GPU was asked"))
    monkeypatch.setattr(utils, "image_to_np", lambda *a, **k: pytest.fail("the pixels were read"))
    for uv in ((0.0, 0.0), (0.99, 0.5), (1.0, 1.0), (-3.0, 7.0)):
        alpha, red = picking._sample(img, uv, 3), picking._sample(img, uv, 0)
        assert (alpha, red) == (0.8, 0.2)
        assert type(alpha) is float and type(red) is float


def test_a_one_component_flat_colour_stands_for_all_four():
    img = alpha_image("flat", 0.0, (2, 2))
    textures.set_solid(img.name, (0.5,))
    assert [picking._sample(img, (0.5, 0.5), c) for c in range(4)] == [0.5] * 4


ADDRESSES = [
    ((0.0, 0.0), (0, 0)),
    ((0.99, 0.99), (3, 3)),
    ((1.0, 1.0), (3, 3)),
    ((0.5, 0.25), (1, 2)),           # (row, column)
    ((0.2499, 0.7501), (3, 0)),
    ((-0.5, 2.0), (3, 0)),           # beyond the image: clamped to its edge
    ((1e300, -1e300), (0, 3)),
]


@pytest.mark.parametrize("uv, texel", ADDRESSES)
def test_texel_addressing(path, uv, texel):
    values = np.arange(64, dtype=np.float32).reshape(4, 4, 4) / 64
    img = image("grid", values)
    for channel in range(4):
        value = picking._sample(img, uv, channel)
        assert type(value) is float
        assert value == values[texel][channel]


def test_a_one_texel_image_reads_its_texel_everywhere(path):
    img = image("one", [[[0.25, 0.5, 0.75, 1.0]]])
    for uv in ((0.0, 0.0), (0.5, 0.999), (1.0, 1.0)):
        assert [picking._sample(img, uv, c) for c in range(4)] == [0.25, 0.5, 0.75, 1.0]


def test_gpu_and_cpu_differ_at_most_by_half_precision(monkeypatch):
    rng = np.random.default_rng(5)
    values = rng.uniform(0, 1, (5, 7, 4)).astype(np.float32)
    values[0, :3, 0] = (0.0, 0.5, 1.0)
    img = image("random", values)
    uvs = [((c + 0.5) / 7, (r + 0.5) / 5) for r in range(5) for c in range(7)]
    on_gpu = np.array([[picking._sample(img, uv, ch) for ch in range(4)] for uv in uvs])
    monkeypatch.setattr(marquee_field, "render", no_gpu)
    on_cpu = np.array([[picking._sample(img, uv, ch) for ch in range(4)] for uv in uvs])
    np.testing.assert_array_equal(on_cpu, values.reshape(-1, 4))
    step = np.spacing(on_cpu.astype(np.float16)).astype(np.float64)
    assert (np.abs(on_gpu - on_cpu) <= step).all()
    assert on_gpu[:3, 0].tolist() == [0.0, 0.5, 1.0]


@pytest.mark.parametrize("width", [3, 7, 10, 49, 100])
def test_every_boundary_reads_the_same_texel_on_both_paths(monkeypatch, width):
    values = np.zeros((1, width, 4), np.float32)
    values[0, :, 3] = (np.arange(width) + 1) / 128     # exact at half precision
    img = image("row", values)
    uvs = [(k / width, 0.0) for k in range(width)]
    on_gpu = [picking._sample(img, uv, 3) for uv in uvs]
    monkeypatch.setattr(marquee_field, "render", no_gpu)
    assert on_gpu == [picking._sample(img, uv, 3) for uv in uvs]


@pytest.mark.parametrize("width", [3, 49, 100])
def test_a_point_on_a_texel_boundary_reads_the_texel_that_starts_there(path, monkeypatch, width):
    values = np.zeros((2, width, 4), np.float32)
    values[..., 3] = (np.arange(width) + 1) / 128
    layer = types.SimpleNamespace(visible=True, image=image("row", values), opacity=1.0, use_mask=False)
    for column in range(width):
        monkeypatch.setattr(picking, "canvas_to_local", lambda *a, k=column: (float(k), 1.0))
        assert picking._coverage(None, layer, (0.0, 0.0)) == (column + 1) / 128


@pytest.mark.parametrize("uv", [(float("nan"), 0.5), (0.5, float("inf")), (-float("inf"), 0.0)])
def test_a_point_that_is_not_finite_reads_nothing(path, uv):
    img = alpha_image("opaque", 1.0)
    assert picking._sample(img, uv, 3) == 0.0
    textures.set_solid(img.name, (1.0, 1.0, 1.0, 1.0))
    assert picking._sample(img, uv, 3) == 0.0


def test_an_image_without_pixels_reads_zero(path):
    empty = bpy.testing.add_image("empty")
    assert tuple(empty.size) == (0, 0)
    assert picking._sample(empty, (0.5, 0.5), 3) == 0.0


@pytest.mark.parametrize("target", ["texture_for_image", "render", "read"])
def test_a_runtime_error_of_the_gpu_path_reads_the_pixels(monkeypatch, target):
    values = np.random.default_rng(2).uniform(0, 1, (3, 5, 4)).astype(np.float32)
    img = image("layer", values)
    if target == "texture_for_image":
        monkeypatch.setattr(upload_cache, "texture_for_image", no_gpu)
    elif target == "render":
        monkeypatch.setattr(marquee_field, "render", no_gpu)
    else:
        monkeypatch.setattr(marquee_field.Surface, "read", no_gpu)
    assert picking._sample(img, (0.5, 0.4), 2) == values[1, 2, 2]


def test_a_host_without_a_gpu_reads_the_pixels():
    values = np.random.default_rng(3).uniform(0, 1, (3, 5, 4)).astype(np.float32)
    img = image("layer", values)
    gpu.testing.fail_context(True)
    assert picking._sample(img, (0.9, 0.0), 1) == values[0, 4, 1]


@pytest.mark.parametrize("error", [ValueError("bad"), TypeError("bad"), KeyError("bad")])
def test_other_errors_of_the_gpu_path_reach_the_caller(monkeypatch, error):
    img = alpha_image("layer", 1.0)

    def failing(*args, **kwargs):
        raise error

    monkeypatch.setattr(marquee_field, "render", failing)
    with pytest.raises(type(error)):
        picking._sample(img, (0.5, 0.5), 3)


@pytest.mark.parametrize("module, name", [("upload_cache", "texture_for_image"), ("marquee_field", "render")])
def test_a_failed_import_is_no_gpu_failure(monkeypatch, module, name):
    img = alpha_image("layer", 1.0)
    monkeypatch.delattr({"upload_cache": upload_cache, "marquee_field": marquee_field}[module], name)
    with pytest.raises(ImportError, match=name):
        picking._sample(img, (0.5, 0.5), 3)


def test_the_cpu_path_reads_fresh_paint_in_the_override(path):
    img = alpha_image("painted", 0.0)
    off = offscreen.acquire_offscreen(W, H)
    with off.bind():
        gpu.state.active_framebuffer_get().clear(color=(0.25, 0.5, 0.75, 1.0))
    textures.set_override(img.name, off, W, H)
    assert [picking._sample(img, (0.3, 0.6), c) for c in range(4)] == [0.25, 0.5, 0.75, 1.0]
    assert picking.pick_layer(document([("painted", 0.0, {})], images={"painted": img}), (3, 3)) == 0


def test_the_pass_program_is_built_once():
    img = alpha_image("layer", 0.5)
    picking._sample(img, (0.1, 0.1), 3)
    programs = dict(marquee_field._programs)
    picking._sample(img, (0.9, 0.9), 0)
    picking._sample(alpha_image("other", 1.0, (3, 2)), (0.5, 0.5), 3)
    assert marquee_field._programs == programs


# -- masks and coverage --------------------------------------------------------------


def masked(value, use_mask=True, invert=False):
    mask = np.zeros((H, W, 4), np.float32)
    mask[..., 0] = value
    return types.SimpleNamespace(use_mask=use_mask, invert_mask=invert, mask=image("mask", mask))


@pytest.mark.parametrize("layer, expected", [
    (lambda: masked(0.25), 0.25),
    (lambda: masked(0.25, invert=True), 0.75),
    (lambda: masked(0.25, use_mask=False), 1.0),
    (lambda: types.SimpleNamespace(use_mask=True, mask=None), 1.0),
])
def test_mask_factor(path, layer, expected):
    assert picking._mask(layer(), (0.5, 0.5)) == expected


def test_a_mask_of_another_size_is_read_at_the_same_normalised_position(path):
    mask = np.zeros((3, 4, 4), np.float32)
    mask[..., 0] = np.arange(12).reshape(3, 4) / 16
    layer = types.SimpleNamespace(visible=True, image=alpha_image("layer", 1.0), opacity=1.0, use_mask=True,
                                  invert_mask=False, mask=image("mask", mask))
    # canvas (6, 4) of the 8 x 6 image is column 3, row 2 of the 4 x 3 mask
    point = (6.0, 4.0)
    assert picking._coverage(types.SimpleNamespace(width=W, height=H), layer, point) == 11 / 16


def test_coverage_multiplies_opacity_alpha_and_mask(path):
    dc = document([("a", 0.5, {"opacity": 0.5, "use_mask": True})], masks={"a": 0.25})
    assert picking._coverage(dc, dc.layers[0], (1, 1)) == 0.5 * 0.5 * 0.25


@pytest.mark.parametrize("change", [
    lambda layer: setattr(layer, "visible", False),
    lambda layer: setattr(layer, "image", None),
    lambda layer: setattr(layer, "offset", (100.0, 0.0)),          # moved off the point
])
def test_coverage_is_zero_where_the_layer_does_not_cover_the_point(path, change):
    dc = document([("a", 1.0, {})])
    change(dc.layers[0])
    assert picking._coverage(dc, dc.layers[0], (1, 1)) == 0.0


def test_a_point_that_is_not_finite_is_outside_every_layer(path, monkeypatch):
    dc = document([("a", 1.0, {})])
    monkeypatch.setattr(picking, "canvas_to_local", lambda *a: (1.0, 1.0))   # maps anything inside
    assert picking._coverage(dc, dc.layers[0], (1.0, 1.0)) == 1.0
    for point in ((float("nan"), 1.0), (1.0, float("inf"))):
        assert picking._coverage(dc, dc.layers[0], point) == 0.0
        assert picking.pick_layer(dc, point) is None


# -- picking --------------------------------------------------------------------------


def document(layers, images=None, masks=None, size=(W, H)):
    """A document of `size` whose layers, bottom first, are (uid, alpha, fields):
    alpha a number or an (h, w) array for the layer's own image (None: no
    image); fields set on the layer item (`parent_uid`, `layer_type`, ...).
    `images` gives an image of its own to a layer, `masks` a mask value."""
    dc = bpy.context.scene.quillmere.documents.add()
    dc.uid = "doc"
    dc.width, dc.height = size
    for uid, alpha, fields in layers:
        layer = dc.layers.add()
        layer.uid = layer.name = uid
        for name, value in fields.items():
            setattr(layer, name, value)
        if images and uid in images:
            layer.image = images[uid]
        elif alpha is not None:
            layer.image = alpha_image(uid, alpha, size)
        if masks and uid in masks:
            mask = np.zeros((size[1], size[0], 4), np.float32)
            mask[..., 0] = masks[uid]
            layer.mask = image(uid + " mask", mask)
    return dc


LEFT = np.zeros((H, W), np.float32)
LEFT[:, :W // 2] = 1.0          # opaque on the left half (x < 4)
GROUP = {"layer_type": "GROUP"}


def member(group, **fields):
    return dict(fields, parent_uid=group)


# (layers bottom first, point, expected uid or None)
PICKS = [
    ([("a", 1.0, {}), ("b", 1.0, {})], (0, 0), "b"),
    ([("a", 1.0, {}), ("b", 1.0, {"locked": True})], (3, 3), "a"),
    ([("a", 1.0, {}), ("b", 1.0, {"visible": False})], (3, 3), "a"),
    ([("a", 1.0, {}), ("b", 0.0, {})], (3, 3), "a"),
    ([("a", 1.0, {}), ("b", 1.0, {"opacity": 0.0})], (3, 3), "a"),
    ([("a", 1.0, {}), ("b", 1.0, {"layer_type": "ADJUST"})], (3, 3), "a"),
    ([("a", 1.0, {}), ("b", LEFT, {})], (5, 3), "a"),
    ([("a", 1.0, {}), ("b", LEFT, {})], (3, 3), "b"),
    ([("a", 1.0, {}), ("b", None, {})], (3, 3), "a"),
    # groups: members of a hidden or locked group are never picked
    ([("a", 1.0, {}), ("g", None, dict(GROUP, visible=False)), ("m", 1.0, member("g"))], (3, 3), "a"),
    ([("a", 1.0, {}), ("g", None, dict(GROUP, locked=True)), ("m", 1.0, member("g"))], (3, 3), "a"),
    ([("a", 1.0, {}), ("g", None, GROUP), ("m", 1.0, member("g"))], (3, 3), "m"),
    ([("a", 1.0, {}), ("g", None, GROUP)], (3, 3), "a"),               # an empty group
    ([("a", 1.0, {}), ("g", None, dict(GROUP, opacity=0.0)), ("m", 1.0, member("g"))], (3, 3), "a"),
    ([("g", None, GROUP), ("m", 1.0, member("g")), ("n", 1.0, member("g", visible=False))], (3, 3), "m"),
    ([("g", None, GROUP), ("h", None, member("g", layer_type="GROUP")), ("m", LEFT, member("h"))], (3, 3), "m"),
    ([("g", None, GROUP), ("h", None, member("g", layer_type="GROUP")), ("m", LEFT, member("h"))], (5, 3), None),
    # clipping: a clipped layer shows only where its base does
    ([("a", 1.0, {}), ("base", LEFT, {}), ("c", 1.0, {"clip_to_below": True})], (3, 3), "c"),
    ([("a", 1.0, {}), ("base", LEFT, {}), ("c", 1.0, {"clip_to_below": True})], (5, 3), "a"),
    ([("a", 1.0, {}), ("base", 1.0, {"visible": False}), ("c", 1.0, {"clip_to_below": True})], (3, 3), "a"),
    ([("a", 1.0, {}), ("base", 1.0, {"locked": True}), ("c", 1.0, {"clip_to_below": True})], (3, 3), "c"),
    ([("a", 1.0, {}), ("base", 1.0, {"locked": True}), ("c", 0.0, {"clip_to_below": True})], (3, 3), "a"),
    ([("c", 1.0, {"clip_to_below": True})], (3, 3), "c"),                # lowest node: alone
    ([("g", None, GROUP), ("c", 1.0, {"clip_to_below": True})], (3, 3), "c"),  # base without image
    ([("base", LEFT, {}), ("c1", 1.0, {"clip_to_below": True}), ("c2", 1.0, {"clip_to_below": True}),
      ("c3", 1.0, {"clip_to_below": True})], (5, 3), None),
    ([("base", LEFT, {}), ("c1", 1.0, {"clip_to_below": True}), ("c2", 1.0, {"clip_to_below": True}),
      ("c3", 0.0, {"clip_to_below": True})], (3, 3), "c2"),
    ([("base", 0.0, {}), ("adj", 1.0, {"layer_type": "ADJUST"}), ("c", 1.0, {"clip_to_below": True})],
     (3, 3), "c"),                                                     # an ADJUST layer is a base
    ([("a", 1.0, {}), ("g", None, dict(GROUP, clip_to_below=True)), ("m", 1.0, member("g"))], (3, 3), "m"),
    ([("base", 0.0, {}), ("g", None, dict(GROUP, clip_to_below=True)), ("m", 1.0, member("g"))], (3, 3), None),
    # a group is the clip base of the nodes above it, clipped itself or not:
    # "c" is clipped to the group, not to the empty "a" under it
    ([("a", 0.0, {}), ("g", None, dict(GROUP, clip_to_below=True)), ("m", 1.0, member("g")),
      ("c", 1.0, {"clip_to_below": True})], (3, 3), "c"),
    # the canvas
    ([("a", 1.0, {})], (W, 0), None),
    ([("a", 1.0, {})], (0, H), None),
    ([("a", 1.0, {})], (-0.001, 0), None),
    ([("a", 1.0, {})], (0, -1), None),
    ([("a", 1.0, {})], (W - 0.001, H - 0.001), "a"),
    ([], (1, 1), None),
]


@pytest.mark.parametrize("layers, point, expected", PICKS)
def test_pick_layer(path, layers, point, expected):
    dc = document(layers)
    index = picking.pick_layer(dc, point)
    assert (None if index is None else dc.layers[index].uid) == expected


@pytest.mark.parametrize("masks, invert, point, expected", [
    (LEFT, False, (3, 3), "m"),
    (LEFT, False, (5, 3), "a"),
    (LEFT, True, (3, 3), "a"),
    (LEFT, True, (5, 3), "m"),
])
def test_a_group_mask_hides_its_members(path, masks, invert, point, expected):
    dc = document([("a", 1.0, {}), ("g", None, dict(GROUP, use_mask=True, invert_mask=invert)),
                   ("m", 1.0, member("g"))], masks={"g": masks})
    assert dc.layers[picking.pick_layer(dc, point)].uid == expected


def test_a_layer_mask_counts_only_while_in_use(path):
    dc = document([("a", 1.0, {}), ("b", 1.0, {})], masks={"b": 0.0})
    assert picking.pick_layer(dc, (3, 3)) == 1
    dc.layers[1].use_mask = True
    assert picking.pick_layer(dc, (3, 3)) == 0
    dc.layers[1].invert_mask = True
    assert picking.pick_layer(dc, (3, 3)) == 1


def test_group_coverage_passes_to_members(path):
    dc = document([("a", 1.0, {}), ("g", None, dict(GROUP, opacity=0.5)), ("m", 0.5, member("g"))])
    assert picking.pick_layer(dc, (3, 3)) == 2
    # 0.5 x 0.5 = 0.25 is not above a threshold of 0.25
    picking_eps(0.25)
    assert picking.pick_layer(dc, (3, 3)) == 0


_EPS = []


def picking_eps(value):
    _EPS.append(picking.ALPHA_EPS)
    picking.ALPHA_EPS = value


@pytest.fixture(autouse=True)
def restore_eps():
    yield
    while _EPS:
        picking.ALPHA_EPS = _EPS.pop()


@pytest.mark.parametrize("opacity, alpha, picked", [
    (0.25, 1.0, False),      # opacity x inherited equal to the threshold: skipped
    (0.5, 0.5, False),       # coverage equal to the threshold: not picked
    (0.5, 1.0, True),
])
def test_the_threshold_is_exclusive(path, opacity, alpha, picked):
    picking_eps(0.25)
    dc = document([("a", alpha, {"opacity": opacity})])
    assert (picking.pick_layer(dc, (3, 3)) == 0) is picked


def test_the_walk_stops_at_the_first_hit_and_samples_only_what_it_needs(uploads):
    dc = document([("a", 1.0, {}), ("b", 1.0, {"locked": True}), ("c", 1.0, {"layer_type": "ADJUST"}),
                   ("d", 1.0, {}), ("e", 1.0, {"visible": False})])
    assert picking.pick_layer(dc, (3, 3)) == 3
    assert uploads == ["d"]


def test_a_clip_base_is_sampled_anew_for_each_clipped_layer(uploads):
    dc = document([("base", LEFT, {}), ("c1", 1.0, {"clip_to_below": True}),
                   ("c2", 1.0, {"clip_to_below": True, "layer_type": "ADJUST"})])
    assert picking.pick_layer(dc, (5, 3)) is None
    # c2 (an adjustment: its base only), c1 (its base, then itself), the base
    assert uploads == ["base", "base", "c1", "base"]


def test_the_index_is_that_of_the_first_item_with_the_picked_uid(path, monkeypatch):
    dc = document([("a", 1.0, {}), ("b", 1.0, {})])
    dc.layers[0].uid = "b"
    assert picking.pick_layer(dc, (3, 3)) == 0
    stranger = types.SimpleNamespace(uid="nobody", locked=False, visible=True, opacity=1.0, clip_to_below=False,
                                     layer_type="PIXEL", image=dc.layers[1].image, use_mask=False)
    monkeypatch.setattr(picking, "layer_tree", lambda layers: [(stranger, None)])
    assert picking.pick_layer(dc, (3, 3)) is None


def test_pick_nodes_returns_the_layer_item_never_a_group(path):
    dc = document([("g", None, GROUP), ("m", 1.0, member("g"))])
    nodes = [(dc.layers[0], [(dc.layers[1], None)])]
    assert picking._pick_nodes(dc, nodes, (3, 3)) == dc.layers[1]
    assert picking._pick_nodes(dc, nodes, (3, 3), 0.0) is None
    assert picking._pick_nodes(dc, [(dc.layers[0], [])], (3, 3)) is None


def test_picks_follow_the_layer_placement(path):
    dc = document([("a", 1.0, {}), ("b", LEFT, {"offset": (2.0, 0.0)})])   # b's opaque half now covers x < 6
    assert picking.pick_layer(dc, (5, 3)) == 1
    assert picking.pick_layer(dc, (6, 3)) == 0


def test_flat_layers_are_picked_from_their_colour(path, uploads):
    dc = document([("a", 1.0, {}), ("b", 0.0, {})])
    textures.set_solid(dc.layers[1].image.name, np.array([1.0, 0.0, 0.0, 1.0]))
    assert picking.pick_layer(dc, (3, 3)) == 1
    assert uploads == []
    textures.set_solid(dc.layers[1].image.name, (1.0, 0.0, 0.0, 0.0))
    assert picking.pick_layer(dc, (3, 3)) == 0


def test_pick_layer_documentation():
    assert picking.pick_layer.__doc__ == "Return the topmost visible image layer's index, or None on empty canvas."
