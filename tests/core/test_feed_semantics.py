"""Source roles, data image settings, data previews, the HDR working flag and
the display role of a document's composite."""
import sys
import types

import bpy
import numpy as np
import pytest

from quillmere2.core import feed_semantics as fs
from preview_refs import depth_preview

RGBA = ["ViewLayer.Combined.R", "ViewLayer.Combined.G", "ViewLayer.Combined.B",
        "ViewLayer.Combined.A"]
XYZW = ["ViewLayer.Vector.X", "ViewLayer.Vector.Y", "ViewLayer.Vector.Z", "ViewLayer.Vector.W"]


def render(channels, pass_name="Combined", **extra):
    return dict(kind="RENDER", channels=channels, **{"pass": pass_name}, **extra)


# -- roles --------------------------------------------------------------------


@pytest.mark.parametrize("binding, expected", [
    (render(RGBA), (False, False)),
    (render(RGBA, alpha_is_data=True), (False, True)),
    (render(XYZW, "Vector"), (True, True)),
    (render(XYZW[:3], "Vector"), (True, False)),
    (render(["A.B.X", "A.B.Y", "A.B.Z", "A.B.w"], "Custom"), (True, False)),  # "W" has case
    (render(RGBA, "Normal"), (True, False)),                    # pass names lower-cased
    (render(RGBA, "z"), (True, False)),
    (render(RGBA, "IndexMA"), (True, False)),
    (render(RGBA, "CryptoObject00"), (True, True)),             # crypto: data and packed
    (render(RGBA[:3], "cRyPtOMaterial"), (True, True)),
    (render(["Custom.V"], "Custom"), (True, False)),             # fewer than three channels
    (render(RGBA[:2], "Custom"), (True, False)),
    (render(["L.Combined.r", "L.Combined.g", "L.Combined.b"]), (True, False)),  # case-sensitive
    (render(["R", "G", "B", "A"]), (False, False)),              # a name without "." is its component
    (render(["X", "Y", "Z", "W"], "Custom"), (True, True)),
    (render(RGBA, data=True), (False, False)),                   # RENDER with channels ignores `data`
    (render([], data=True), (True, False)),                      # no channels: the flag decides
    (render([], alpha_is_data=True), (False, True)),
    ({"kind": "VIEWER", "data": True}, (True, False)),
    ({"kind": "SNAPSHOT", "data": True, "alpha_is_data": True}, (True, True)),
    ({"kind": "RESULT", "data": False, "channels": XYZW}, (False, False)),
    ({"kind": "VIEWER", "data": True, "channels": ["X", "Y", "Z", "W"]}, (True, True)),
    ({}, (False, False)),
])
def test_role_table(binding, expected):
    result = fs.role(binding)
    assert result == expected
    assert all(type(flag) is bool for flag in result)


# A binding is text read from a file: a field of the wrong kind counts as
# missing instead of failing the load with AttributeError or TypeError.
@pytest.mark.parametrize("binding, expected", [
    (render(XYZW[:3], None), (True, False)),
    (render(RGBA, 7), (False, False)),
    (render(RGBA, ["normal"]), (False, False)),
    (render("XYZW", data=True), (True, False)),        # a string is not a channel list
    (render(None, data=True, alpha_is_data=True), (True, True)),
    (render({"R": 1}), (False, False)),
    (render([1, 2, 3], data=True), (True, False)),      # entries that are not text
    # Text that does not encode (a lone surrogate from a damaged file) is malformed too.
    (render(["ViewLayer.Vector.X", "ViewLayer.Vector.\udc80"], data=True), (True, False)),
    (render(XYZW, "\ud800normal"), (True, True)),
    (render(RGBA, "Combined\udfff"), (False, False)),
    (render(XYZW[:3], "\ud800", alpha_is_data=True), (True, True)),
    ({"kind": "RENDER\ud800", "channels": RGBA, "data": True}, (True, False)),
    (None, (False, False)),
    (["RENDER", RGBA], (False, False)),
    ("RENDER", (False, False)),
    (42, (False, False)),
])
def test_role_of_malformed_binding_takes_defaults(binding, expected):
    assert fs.role(binding) == expected


# -- image configuration ------------------------------------------------------


def colour_image(name="src", width=4, height=3, colorspace=None):
    image = bpy.data.images.new(name, width, height, float_buffer=True)
    if colorspace is not None:
        image.colorspace_settings.name = colorspace    # before the pixels: a change reloads
    rng = np.random.default_rng(7)
    pixels = rng.uniform(-0.5, 2.0, (height, width, 4)).astype(np.float32)
    pixels[..., 3] = rng.uniform(0.0, 1.0, (height, width))
    image.pixels.foreach_set(pixels.ravel())
    return image, pixels


def image_pixels(image):
    out = np.empty(image.size[0] * image.size[1] * 4, np.float32)
    image.pixels.foreach_get(out)
    return out.reshape(image.size[1], image.size[0], 4)


@pytest.fixture
def utils_calls(monkeypatch):
    """Records (name, args, kwargs, result) of the calls into the document
    utilities and the override table, passing them through."""
    from quillmere2.core import utils
    from quillmere2.gpu import textures

    calls = []
    depth = [0]     # calls the utilities make among themselves are not recorded
    for module, name in ((utils, "image_to_np"), (utils, "np_to_image"),
                         (utils, "forget_image_cache"), (textures, "read_override")):
        real = getattr(module, name)

        def spy(*args, _real=real, _name=name, **kwargs):
            depth[0] += 1
            try:
                result = _real(*args, **kwargs)
            finally:
                depth[0] -= 1
            if depth[0] == 0:
                calls.append((_name, args, kwargs, result))
            return result

        monkeypatch.setattr(module, name, spy)
    return calls


@pytest.mark.parametrize("packed, alpha_mode", [(True, "CHANNEL_PACKED"), (False, "STRAIGHT")])
def test_configure_image_keeps_pixel_values(utils_calls, packed, alpha_mode):
    image, before = colour_image()
    image.use_view_as_render = True
    image.use_half_precision = True

    fs.configure_image(image, data=True, packed=packed)

    assert image.colorspace_settings.name == "Non-Color"
    assert image.alpha_mode == alpha_mode
    assert image.use_view_as_render is False and image.use_half_precision is False
    assert image["_qm_alpha_data"] is packed
    np.testing.assert_array_equal(image_pixels(image), before)
    names = [c[0] for c in utils_calls]
    assert names == ["read_override", "image_to_np", "forget_image_cache", "np_to_image"]
    _, (target, written), kwargs, _ = utils_calls[-1]
    assert target == image and kwargs == {"keep_gpu": True}
    # The write-back gets a private copy, not the array image_to_np handed out.
    assert written is not utils_calls[1][3] and written.dtype == np.float32


def test_configure_image_writes_back_live_override_pixels(utils_calls):
    import gpu
    from quillmere2.gpu import textures

    image, _ = colour_image("painted", 3, 2)
    live = (0.25, 1.5, -0.75, 0.4)
    off = gpu.types.GPUOffScreen(3, 2, format="RGBA32F")
    with off.bind():
        gpu.state.active_framebuffer_get().clear(color=live)
    textures.set_override(image.name, off, 3, 2)

    fs.configure_image(image, data=True, packed=True)

    np.testing.assert_array_equal(image_pixels(image), np.broadcast_to(np.float32(live), (2, 3, 4)))
    assert [c[0] for c in utils_calls] == ["read_override", "forget_image_cache", "np_to_image"]
    assert utils_calls[-1][2] == {"keep_gpu": True}
    textures.clear_override(image.name)


def test_configure_image_already_data_rewrites_settings_only(utils_calls):
    image, before = colour_image(colorspace="Non-Color")
    assert image.alpha_mode == "STRAIGHT"
    image.use_view_as_render = True
    image["_qm_alpha_data"] = True

    fs.configure_image(image, data=True, packed=False)

    assert utils_calls == []
    assert image.use_view_as_render is False
    assert image["_qm_alpha_data"] is False
    np.testing.assert_array_equal(image_pixels(image), before)


def test_configure_image_leaves_colour_images_and_none_alone(utils_calls):
    image, _ = colour_image()
    fs.configure_image(image, data=False, packed=True)
    fs.configure_image(None, data=True, packed=True)
    assert image.colorspace_settings.name == "Linear Rec.709"
    assert image.alpha_mode == "STRAIGHT"
    assert "_qm_alpha_data" not in image
    assert utils_calls == []


def test_configure_image_without_pixels_sets_settings(utils_calls):
    image = bpy.testing.add_image("empty")          # a missing file: no pixels, size (0, 0)
    fs.configure_image(image, data=True, packed=True)
    assert image.colorspace_settings.name == "Non-Color"
    assert image.alpha_mode == "CHANNEL_PACKED"
    assert [c[0] for c in utils_calls] == ["read_override", "image_to_np"]


def test_store_role_sets_layer_and_image():
    document = bpy.context.scene.quillmere.documents.add()
    layer = document.layers.add()
    image, before = colour_image("pass")
    layer.image = image
    layer.bbox_valid = True

    fs.store_role(layer, render(XYZW, "Vector"))

    assert (layer.opaque_feed, layer.source_alpha_is_data, layer.bbox_valid) == (True, True, False)
    assert (image.colorspace_settings.name, image.alpha_mode) == ("Non-Color", "CHANNEL_PACKED")
    np.testing.assert_array_equal(image_pixels(image), before)

    fs.store_role(layer, render(RGBA))   # a colour source: the image stays data
    assert (layer.opaque_feed, layer.source_alpha_is_data) == (False, False)
    assert image.colorspace_settings.name == "Non-Color"


# -- coverage copies ------------------------------------------------------------


def test_coverage_resource():
    rng = np.random.default_rng(3)
    base = rng.uniform(-1, 2, (5, 6, 4)).astype(np.float32)
    colour_layer = types.SimpleNamespace(source_alpha_is_data=False)
    assert fs.coverage_resource(colour_layer, base) is base

    packed_layer = types.SimpleNamespace(source_alpha_is_data=True)
    for pixels in (base, base[::-1, ::2], base.astype(np.float64)):  # strided, other type
        kept = pixels.copy()
        out = fs.coverage_resource(packed_layer, pixels)
        assert out.dtype == pixels.dtype and out.shape == pixels.shape
        np.testing.assert_array_equal(out[..., :3], pixels[..., :3])
        assert np.all(out[..., 3] == 1.0)
        np.testing.assert_array_equal(pixels, kept)


# -- previews -------------------------------------------------------------------


def test_preview_normal_maps_unit_range():
    pixels = np.array([[[-1, 0, 1, 0.3], [2, -3, 0.5, 7]]], np.float32)
    kept = pixels.copy()
    out = fs.preview_pixels(pixels, "NORMAL")
    np.testing.assert_array_equal(out, [[[0, 0.5, 1, 1], [1.5, -1, 0.75, 1]]])
    np.testing.assert_array_equal(pixels, kept)


@pytest.mark.parametrize("count", [1, 2, 3, 7, 100, 101, 257, 5000])
def test_preview_depth_percentiles_match_numpy(count):
    rng = np.random.default_rng(count)
    depth = (rng.standard_normal(count) * 10 ** rng.uniform(-2, 6, count)).astype(np.float32)
    pixels = rng.uniform(0, 1, (1, count, 4)).astype(np.float32)
    pixels[0, :, 0] = depth
    # Far-plane and non-finite depths are left out of the percentiles.
    exclusions = np.array([1e10, -1e10, 3e12, np.inf, -np.inf, np.nan], np.float32)
    pixels = np.concatenate([pixels, np.zeros((1, 6, 4), np.float32)], axis=1)
    pixels[0, count:, 0] = exclusions
    out = fs.preview_pixels(pixels, "DEPTH")
    np.testing.assert_array_equal(out, depth_preview(pixels))
    tail = out[0, count:, 0]
    assert list(tail[:5]) == [1, 0, 1, 1, 0] and np.isnan(tail[5])


def _ties(rng, n):
    return rng.integers(0, 3, n).astype(np.float32) * 7.0          # three values, heavy ties


def _one_value_and_outliers(rng, n):
    d = np.full(n, 2.5, np.float32)
    d[: max(1, n // 200)] = -4.0                                   # below the 1st percentile
    d[-max(1, n // 200):] = 9.0e9                                  # above the 99th
    return rng.permutation(d)


def _signed_zeros(rng, n):
    return rng.choice(np.float32([-0.0, 0.0, -1e-38, 1e-38, -1e-45, 1e-45]), n)


def _neighbours(rng, n):
    # Consecutive floats around 1.0: every value falls in one or two bins of the selection.
    return np.nextafter(np.float32(1.0), rng.choice(np.float32([0, 2]), n)).astype(np.float32) \
        * rng.choice(np.float32([1, 1 + 2 ** -23]), n)


def _spread(rng, n):
    return (rng.standard_normal(n) * 10 ** rng.uniform(-30, 9, n)).astype(np.float32)


@pytest.mark.parametrize("make", [_ties, _one_value_and_outliers, _signed_zeros, _neighbours, _spread])
@pytest.mark.parametrize("count", [2, 99, 100, 101, 4099, 200003])
def test_preview_depth_selection_matches_numpy(make, count):
    # The percentiles come from a selection, not a sort; whatever the values
    # and their ties, they equal NumPy's.
    rng = np.random.default_rng(count)
    pixels = rng.uniform(0, 1, (1, count, 4)).astype(np.float32)
    pixels[0, :, 0] = make(rng, count)
    np.testing.assert_array_equal(fs.preview_pixels(pixels, "DEPTH"), depth_preview(pixels))


@pytest.mark.parametrize("dtype", [np.float64, np.float16, np.int16, np.uint8, np.int64, bool,
                                   ">f4", ">f8", ">u2", np.longdouble])
def test_preview_reads_any_numeric_type(dtype):
    rng = np.random.default_rng(1)
    pixels = (rng.uniform(0, 60, (4, 9, 4))).astype(dtype)
    np.testing.assert_array_equal(fs.preview_pixels(pixels, "DEPTH"), depth_preview(pixels))
    raw = fs.preview_pixels(pixels, "RAW")
    expected = pixels.astype(np.float32)
    expected[..., 3] = 1
    assert raw.dtype == np.float32
    np.testing.assert_array_equal(raw, expected)


@pytest.mark.parametrize("depths, expected", [
    ([1e10, np.inf, np.nan, -1e11], [0, 0, 0, 0]),    # nothing valid: black
    ([4.0, 1e10, 4.0, 1e10], [0, 1, 0, 1]),           # constant depth: least range 1e-8
    ([5.0, 3.0, -np.inf, np.inf], [1, 0, 0, 1]),
])
def test_preview_depth_exclusions(depths, expected):
    pixels = np.zeros((1, len(depths), 4), np.float32)
    pixels[0, :, 0] = depths
    pixels[0, :, 1:3] = 9.0       # only channel 0 is read
    pixels[0, :, 3] = 0.2
    out = fs.preview_pixels(pixels, "DEPTH")
    np.testing.assert_array_equal(out[0, :, :3], np.repeat(np.array(expected, np.float32)[:, None], 3, 1))
    assert np.all(out[..., 3] == 1)


def test_preview_depth_of_strided_view():
    rng = np.random.default_rng(5)
    base = rng.uniform(1, 50, (6, 8, 5)).astype(np.float32)
    view = base[::-2, 1::3, :]
    np.testing.assert_array_equal(fs.preview_pixels(view, "DEPTH"), depth_preview(view))


@pytest.mark.parametrize("pixels, error", [
    (np.zeros((2, 2, 3), np.float32), ValueError),
    (np.zeros((2, 8), np.float32), ValueError),
    ([[[0, 0, 0, 1]]], TypeError),
    (np.zeros((1, 1, 4), np.complex64), TypeError),
])
def test_preview_refuses_bad_pixels(pixels, error):
    with pytest.raises(error):
        fs.preview_pixels(pixels, "RAW")


# -- HDR working flag ---------------------------------------------------------


@pytest.fixture
def document():
    return bpy.context.scene.quillmere.documents.add()


def hdr_state(document):
    return document.hdr_working, document.is_property_set("hdr_working")


def test_initial_hdr_sets_only_an_unset_flag(document):
    fs.initial_hdr(document, wanted=False)
    assert hdr_state(document) == (False, False)
    fs.initial_hdr(document)
    assert hdr_state(document) == (True, True)

    other = bpy.context.scene.quillmere.documents.add()
    other.hdr_working = False
    fs.initial_hdr(other, True)
    assert hdr_state(other) == (False, True)


@pytest.mark.parametrize("value, explicit, expected", [
    (True, False, (False, False)),    # not explicit: unset, value ignored
    (False, True, (False, True)),
    (True, True, (True, True)),
])
def test_restore_hdr(document, value, explicit, expected):
    document.hdr_working = True
    fs.restore_hdr(document, value, explicit)
    assert hdr_state(document) == expected


# -- document display role ----------------------------------------------------

LINEAR = "Linear Rec.709"


def leaf(layer_type="PIXEL", data=True, visible=True):
    return (types.SimpleNamespace(layer_type=layer_type, opaque_feed=data, visible=visible), None)


def group(children, visible=True):
    return (types.SimpleNamespace(layer_type="GROUP", opaque_feed=False, visible=visible), children)


@pytest.fixture
def display(monkeypatch):
    """A document whose layer tree is given by the test, with the scene-linear
    colour space of the colour configuration fixed."""
    try:
        from quillmere2.gpu import display_transform
    except ImportError:
        display_transform = types.ModuleType("quillmere2.gpu.display_transform")
        monkeypatch.setitem(sys.modules, "quillmere2.gpu.display_transform", display_transform)
    monkeypatch.setattr(display_transform, "linear_space", lambda: LINEAR, raising=False)
    try:
        from quillmere2.core import layers
    except ImportError:
        layers = types.ModuleType("quillmere2.core.layers")
        monkeypatch.setitem(sys.modules, "quillmere2.core.layers", layers)

    doc = types.SimpleNamespace(layers=object(), composite=bpy.data.images.new("comp", 2, 2))
    doc.composite.colorspace_settings.name = "sRGB"
    doc.composite.use_view_as_render = True

    def show(tree):
        monkeypatch.setattr(layers, "layer_tree",
                            lambda stack: tree if stack is doc.layers else None, raising=False)
        fs.document_display_role(doc)
        image = doc.composite
        if image is None:
            return None
        return image.colorspace_settings.name, image.get("_qm_data_composite")

    doc.show = show
    return doc


@pytest.mark.parametrize("tree, data_only", [
    ([leaf(), leaf()], True),
    ([group([leaf(), group([leaf()])])], True),
    ([leaf(), group([leaf("FILL"), leaf(data=False)], visible=False)], True),  # hidden group hides all
    ([group([]), leaf()], True),                                   # an empty group adds no leaf
    ([leaf(), leaf(visible=False, data=False)], True),
    ([leaf(), leaf("ADJUST")], False),
    ([leaf(), group([leaf("TEXT")])], False),
    ([leaf(), leaf(data=False)], False),
    ([], False),
    ([leaf(visible=False)], False),
    ([group([leaf()], visible=False)], False),
    ([group([])], False),
])
def test_display_role_follows_visible_leaves(display, tree, data_only):
    display.composite["_qm_data_composite"] = True     # marked by an earlier call
    display.composite.colorspace_settings.name = "Non-Color"
    name, mark = display.show(tree)
    assert (name, mark) == (("Non-Color", True) if data_only else (LINEAR, False))
    assert display.composite.use_view_as_render is False


def test_display_role_walks_a_shared_group_twice(display):
    # A children list under two groups is no cycle (deep and cyclic trees are
    # in the hostile-input records).
    shared = [leaf()]
    assert display.show([group(shared), group(shared, visible=False)]) == ("Non-Color", True)
    assert display.show([group(shared), group([leaf(data=False)])]) == (LINEAR, False)


def test_display_role_round_trip_and_unmarked_composite(display):
    assert display.show([leaf("SHAPE")]) == ("sRGB", None)        # never marked: untouched
    assert display.show([leaf()]) == ("Non-Color", True)
    assert display.show([leaf()]) == ("Non-Color", True)
    assert display.show([leaf(), leaf(data=False)]) == (LINEAR, False)
    display.composite.colorspace_settings.name = "sRGB"
    assert display.show([leaf(data=False)]) == ("sRGB", False)     # mark is false: left alone


def test_display_role_does_not_rewrite_data_colour_space(display):
    writes = []

    class Settings:
        def __init__(self):
            self.__dict__["name"] = "Non-Color"

        def __setattr__(self, key, value):
            writes.append(value)
            self.__dict__[key] = value

    class Composite(dict):
        colorspace_settings = Settings()
        use_view_as_render = True

    display.composite = Composite()
    display.show([leaf()])
    assert writes == [] and display.composite["_qm_data_composite"] is True
    display.composite = None
    assert display.show([leaf()]) is None     # no composite: nothing to do


def test_display_role_assigns_no_unchanged_setting(display):
    # Any assignment of the colour space reloads the image in the host, and a
    # generated composite would lose its pixels.
    composite = display.composite
    composite.colorspace_settings.name = LINEAR
    composite.use_view_as_render = False
    composite["_qm_data_composite"] = True      # marked, then turned linear by hand
    composite.pixels[:] = [0.6] * 16           # 153 / 255: kept exactly by a byte image
    assert display.show([leaf(data=False)]) == (LINEAR, False)
    assert composite.pixels[:] == pytest.approx((0.6,) * 16)
