"""Hostile input at every entry point of gpu.marquee_field: a clear exception
or the stated fallback, never a crash."""
import sys
import textwrap

import bpy
import gpu
import numpy as np
import pytest

import quillmere2.gpu.selection as gpu_selection
from quillmere2.gpu import marquee_field as mf
from hostile.harness import RuntimeRaises as Raises, in_child


def mask(h=3, w=4):
    return mf.Surface(w, h, np.zeros((h, w), np.float32))


BAD_SIDES = [
    (0, ValueError), (-1, ValueError), (16385, ValueError), (2 ** 63, ValueError), (2 ** 80, ValueError),
    (1.5, TypeError), (float("nan"), TypeError), (float("inf"), TypeError), ("3", TypeError), (None, TypeError),
    (True, TypeError), (np.float64(2.0), TypeError), (Raises(), RuntimeError),
]


@pytest.mark.parametrize("side, error", BAD_SIDES)
def test_sizes(side, error):
    for call in (lambda: mf.Surface(side, 2), lambda: mf.Surface(2, side),
                 lambda: mf.render(side, 1, "void main(){result=vec4(0.0);}"),
                 lambda: mf.polygon(1, side, [(0, 0), (1, 0), (0, 1)]),
                 lambda: mf.from_image(None, side, 2, ((1, 0, 0), (0, 1, 0)), False)):
        with pytest.raises(error):
            call()


@pytest.mark.parametrize("dtype", [np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32,
                                   np.int64, np.uint64, np.float16, np.float32, np.float64, np.longdouble,
                                   ">f4", "<f8"])
def test_pixels_of_every_real_type_are_cast(dtype):
    values = np.array([[0, 1], [1, 0]]).astype(dtype)
    np.testing.assert_array_equal(mf.Surface(2, 2, values).read(), [[0, 1], [1, 0]])


@pytest.mark.parametrize("pixels, error", [
    (np.zeros(4, np.complex64), TypeError),
    (np.zeros(4, object), TypeError),
    (np.array(["a", "b", "c", "d"]), TypeError),
    (np.zeros(4, "datetime64[s]"), TypeError),
    (np.zeros(4, "timedelta64[s]"), TypeError),
    (np.zeros(4, [("a", np.float32)]), TypeError),
    ([[1, 2], [3]], ValueError),
    (np.zeros(3), ValueError),
    (np.zeros(5), ValueError),
    (np.zeros((2, 2, 2)), ValueError),
    ("abcd", TypeError),
    (Raises(), TypeError),
])
def test_pixels_that_are_not_numbers_of_the_size(pixels, error):
    with pytest.raises(error):
        mf.Surface(2, 2, pixels)


def test_pixels_beyond_half_precision_are_kept_as_the_texture_holds_them():
    values = np.array([[np.nan, np.inf, -1e10, 1e300]])
    out = mf.Surface(4, 1, values).read()
    if bpy.app.binary_path and bpy.app.version >= (5, 0, 0):
        # Blender 5 converts float data to half precision itself, into finite
        # halves: NaN becomes 0, values beyond the range the largest half.
        np.testing.assert_array_equal(out, [[0.0, 65504.0, -65504.0, 65504.0]])
    else:
        # The stand-in and older hosts leave the conversion to the GPU, which
        # keeps NaN and makes values beyond the range infinite.
        assert np.isnan(out[0, 0]) and out[0, 1] == np.inf and out[0, 2] == -np.inf and out[0, 3] == np.inf


def test_deeply_nested_pixels():
    nested = 0.5
    for _ in range(200):
        nested = [nested]
    with pytest.raises(ValueError):
        mf.Surface(1, 1, nested)


@pytest.mark.parametrize("body, samplers, parameters, error", [
    (None, (), (), TypeError),
    (b"void main(){}", (), (), TypeError),
    ("\ud800", (), (), ValueError),
    ("void main(){ not glsl }", (), (), Exception),
    ("void main(){result=vec4(0.0);}", 5, (), TypeError),
    ("void main(){result=vec4(0.0);}", [1], (), TypeError),
    ("void main(){result=vec4(0.0);}", ["\udcff"], (), ValueError),
    ("void main(){result=vec4(0.0);}", ["not a name"], (), Exception),   # refused by the host, when declared or built
    ("void main(){result=vec4(0.0);}", (), [("INT",)], ValueError),
    ("void main(){result=vec4(0.0);}", (), [("INT", "a", "b")], ValueError),
    ("void main(){result=vec4(0.0);}", (), [5], TypeError),
    ("void main(){result=vec4(0.0);}", (), [("int", "x")], ValueError),
    ("void main(){result=vec4(0.0);}", (), [(1, "x")], TypeError),
    ("void main(){result=vec4(0.0);}", (), [("INT", "\ud800")], ValueError),
    ("void main(){result=vec4(0.0);}", Raises(), (), RuntimeError),
    ("void main(){result=vec4(0.0);}", (), [Raises()], RuntimeError),
])
def test_program_declarations(body, samplers, parameters, error):
    before = dict(mf._programs)
    with pytest.raises(error):
        mf.program(body, samplers, parameters)
    assert mf._programs == before


SAMPLE_BODY = "void main(){result=vec4(texelFetch(a,ivec2(0),0).r+f);}"


@pytest.mark.parametrize("textures, parameters, error", [
    ([("a",)], [("FLOAT", "f", 1.0)], ValueError),
    ([("a", None, 1)], [("FLOAT", "f", 1.0)], ValueError),
    ([("a", None)], [("FLOAT", "f", 1.0)], TypeError),
    ([("a", "texture")], [("FLOAT", "f", 1.0)], TypeError),
    ([(None, "texture")], [("FLOAT", "f", 1.0)], TypeError),
    ("a", [("FLOAT", "f", 1.0)], ValueError),
    (None, [("FLOAT", "f", 1.0)], TypeError),
    ([("a", "tex")], [("FLOAT", "f")], ValueError),
    ([("a", "tex")], [("FLOAT", "f", 1.0, 2.0)], ValueError),
    ([("a", "tex")], [("FLOAT", "f", "x")], TypeError),
    ([("a", "tex")], [("FLOAT", "f", (1.0, 2.0))], ValueError),
    ([("a", "tex")], [("INT", "f", 1.0)], TypeError),
    ([("a", "tex")], [("FLOAT", "g", 1.0)], Exception),
    ([("a", "tex")], [("FLOAT", "f", Raises())], TypeError),
    ([("a", "tex")], Raises(), RuntimeError),
])
def test_render_entries(textures, parameters, error):
    texture = mask().texture
    textures = [tuple(texture if item == "tex" else item for item in entry) for entry in textures] \
        if isinstance(textures, list) else textures
    state = (gpu.state.blend_get(), gpu.state.viewport_get(), gpu.state.active_framebuffer_get())
    with pytest.raises(error):
        mf.render(2, 2, SAMPLE_BODY, textures, parameters)
    assert state == (gpu.state.blend_get(), gpu.state.viewport_get(), gpu.state.active_framebuffer_get())


def test_non_finite_values_reach_the_pass():
    out = mf.render(1, 1, "void main(){result=vec4(f);}", (), [("FLOAT", "f", float("inf"))])
    assert out.read()[0, 0] == np.inf


class LookAlike:
    width, height = 3, 4
    texture = property(lambda self: mask(4, 3).texture)


NOT_MASKS = [None, 5, "mask", LookAlike(), Raises(), np.zeros((4, 3), np.float32)]


@pytest.mark.parametrize("other", NOT_MASKS)
def test_operations_take_mask_surfaces_only(other):
    a = mask()
    calls = [lambda: mf.combine(other, a, "ADD"), lambda: mf.combine(a, other, "ADD"), lambda: mf.invert(other),
             lambda: mf.morphology(other, 1, True), lambda: mf.blur(other, 1, True),
             lambda: mf.modify(other, "EXPAND", 1)]
    for call in calls:
        with pytest.raises(TypeError, match="mask surface"):
            call()


@pytest.mark.parametrize("mode", [None, 5, [1], "add", "\ud800", Raises(), b"ADD"])
def test_combine_modes_outside_the_three(mode):
    with pytest.raises(KeyError):
        mf.combine(mask(), mask(), mode)


@pytest.mark.parametrize("radius, error", [
    ("2", TypeError), (None, TypeError), (1 + 1j, TypeError), (True, TypeError), ([2], TypeError),
    (Raises(), RuntimeError),
])
def test_radii_that_are_not_numbers(radius, error):
    for call in (lambda: mf.morphology(mask(), radius, True), lambda: mf.blur(mask(), radius, False),
                 lambda: mf.modify(mask(), "FEATHER", radius)):
        with pytest.raises(error):
            call()


@pytest.mark.parametrize("directions, error", [
    ([(float("nan"), 0.0)], ValueError), ([(0.0, float("inf"))], ValueError), ([(1.0,)], ValueError),
    ([(1.0, 0.0, 0.0)], ValueError), ("ab", ValueError), (5, TypeError), ([("1", 0)], TypeError),
    ([None], TypeError), (Raises(), RuntimeError), ([(1.0, 0.0), Raises()], RuntimeError),
])
def test_blur_directions(directions, error):
    before = gpu.testing.live_objects()
    with pytest.raises(error):
        mf.blur(mask(), 1, True, directions)
    assert gpu.testing.live_objects() == before


def test_flags_whose_truth_raises():
    for call in (lambda: mf.morphology(mask(), 1, Raises()), lambda: mf.blur(mask(), 1, Raises()),
                 lambda: mf.from_image(None, 2, 2, ((1, 0, 0), (0, 1, 0)), Raises())):
        with pytest.raises(RuntimeError):
            call()


@pytest.mark.parametrize("points, error", [
    (None, ValueError), ([(0, 0), (1, float("nan")), (0, 1)], ValueError), ("abc", ValueError),
    ([(0, 0, 0)], ValueError), (Raises(), ValueError),
])
def test_polygon_points(points, error):
    with pytest.raises(error):
        mf.polygon(4, 4, points)


@pytest.mark.parametrize("uploaded, error", [
    ((1,), ValueError), ((1, 2, 3), ValueError), (5, TypeError), (("texture", 3), TypeError),
    ((None, 0), TypeError), (("tex", 1.5), TypeError), (Raises(), RuntimeError),
])
def test_polygon_upload_results(monkeypatch, uploaded, error):
    texture = mask().texture
    if isinstance(uploaded, tuple):
        uploaded = tuple(texture if item == "tex" else item for item in uploaded)
    monkeypatch.setattr(gpu_selection, "upload", lambda polygons: uploaded)
    with pytest.raises(error):
        mf.polygon(4, 4, [(0, 0), (1, 0), (0, 1)])


@pytest.mark.parametrize("glsl, error", [(None, TypeError), ("\ud800", ValueError), ("bool x(", Exception)])
def test_polygon_test_text(monkeypatch, glsl, error):
    monkeypatch.setattr(gpu_selection, "POLYGON_GLSL", glsl)
    with pytest.raises(error):
        mf.polygon(4, 4, [(0, 0), (1, 0), (0, 1)])


def test_polygon_without_its_outside_module(monkeypatch):
    monkeypatch.setitem(sys.modules, "quillmere2.gpu.selection", None)
    with pytest.raises(ImportError):
        mf.polygon(4, 4, [(0, 0), (1, 0), (0, 1)])
    monkeypatch.setitem(sys.modules, "quillmere2.gpu.selection", type(sys)("quillmere2.gpu.selection"))
    with pytest.raises(ImportError):
        mf.polygon(4, 4, [(0, 0), (1, 0), (0, 1)])


@pytest.mark.parametrize("rows, error", [
    (None, TypeError), ([(1, 0, 0)], IndexError), ([(1, 0), (0, 1)], ValueError),
    ([(1, 0, 0, 0), (0, 1, 0)], ValueError), ([(float("nan"), 0, 0), (0, 1, 0)], ValueError),
    ([(1, 0, 0), (0, float("inf"), 0)], ValueError), ([("1", 0, 0), (0, 1, 0)], TypeError),
    ({}, KeyError), (Raises(), RuntimeError), ([Raises(), (0, 1, 0)], RuntimeError),
])
def test_from_image_rows(rows, error):
    img = bpy.data.images.new("rows", 2, 2, float_buffer=True)
    with pytest.raises(error):
        mf.from_image(img, 2, 2, rows, False)


def test_from_image_of_hostile_images():
    with pytest.raises(RuntimeError):
        mf.from_image(Raises(), 2, 2, ((0.5, 0, 0), (0, 0.5, 0)), False)
    assert mf.from_image(None, 2, 2, ((0.5, 0, 0), (0, 0.5, 0)), False) is None


# -- in a child interpreter --------------------------------------------------------

CHILD_CASES = {
    "freed texture": """
        s = mf.Surface(3, 2, np.ones((2, 3)))
        s.texture.free()
        for call in (lambda: mf.invert(s), lambda: mf.combine(s, s, "ADD"), lambda: mf.blur(s, 2, True),
                     lambda: mf.modify(s, "FEATHER", 1), lambda: mf.morphology(s, 3, True)):
            try:
                call()
            except (ReferenceError, RuntimeError, ValueError):
                pass
    """,
    "freed framebuffer": """
        s = mf.Surface(3, 2, np.ones((2, 3)))
        s.framebuffer.free()
        try:
            s.read()
        except (ReferenceError, RuntimeError, ValueError):
            pass
    """,
    "unaligned and byte-swapped pixels": """
        raw = bytearray(4 * 12 + 1)
        values = np.frombuffer(raw, np.float32, count=12, offset=1).reshape(3, 4)
        assert not mf.Surface(4, 3, values).read().any()
        swapped = np.arange(12, dtype=">f4").reshape(3, 4)
        assert (mf.Surface(4, 3, swapped).read() == np.arange(12).reshape(3, 4)).all()
        assert (mf.Surface(4, 3, swapped[::-1, ::-1]).read() == np.arange(12)[::-1].reshape(3, 4)).all()
    """,
    "no GPU context": """
        gpu.testing.fail_context(True)
        for call in (lambda: mf.Surface(2, 2), lambda: mf.program("void main(){result=vec4(1.0);}"),
                     lambda: mf.render(2, 2, "void main(){result=vec4(0.5);}")):
            try:
                call()
            except RuntimeError:
                pass
    """,
    "collector running while surfaces are released": """
        import gc
        gc.set_threshold(1, 1, 1)
        for _ in range(300):
            surfaces = [mf.Surface(2, 2) for _ in range(5)]
            try:
                mf.render(2, 2, "void main(){result=texelFetch(a,ivec2(0),0);}", [("a", "no texture")])
            except TypeError as error:
                kept = error  # its traceback holds the dropped target in a cycle
            del surfaces
    """,
    "largest side": """
        s = mf.render(16384, 1, "void main(){result=vec4(gl_FragCoord.x);}")
        row = s.read()
        assert row.shape == (1, 16384) and row[0, 0] == 0.5 and row[0, 1023] == 1023.5
        assert mf.blur(s, 10 ** 12, False, [(0.0, 1.0)]).read().shape == (1, 16384)
        assert mf.morphology(s, 1e300, True).read().min() == row.max()
    """,
}


CHILD_IMPORTS = """\
import numpy as np
import gpu, gpu.testing
from quillmere2.gpu import marquee_field as mf
"""


@pytest.mark.parametrize("name", sorted(CHILD_CASES))
def test_in_a_child_interpreter(name):
    out = in_child(CHILD_IMPORTS + textwrap.dedent(CHILD_CASES[name]) + "\nprint('done')\n", timeout=300)
    assert out.strip() == "done"
