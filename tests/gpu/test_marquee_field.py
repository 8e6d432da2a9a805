"""Selection masks on the GPU: surfaces, the pass program cache and runner,
the mask operations and the masks made from polygons and images, checked
against NumPy references on the stand-in GPU.

Masks are stored at half precision, so references round every pass's result
to float16; sums on the GPU differ from NumPy's in the last bits, hence the
tolerance of a few half-precision steps below 1 where a pass adds.
"""
import itertools

import bpy
import gpu
import numpy as np
import pytest
from scipy import ndimage

from quillmere2.gpu import marquee_field as mf
from quillmere2.gpu import offscreen, textures, upload_cache

SUM_ATOL = 2e-3  # a few steps of 2^-11 after sums on the GPU


def assert_stored(out, exact):
    """`out` holds `exact` as a pass stores it at half precision: rounded to
    nearest or toward zero, as the GPU may convert."""
    np.testing.assert_allclose(out, exact, rtol=2 ** -10, atol=2 ** -24)


def half(values):
    return np.asarray(values, np.float32).astype(np.float16).astype(np.float32)


def random_mask(h, w, seed=0, soft=False):
    rng = np.random.default_rng(seed)
    if soft:
        return half(rng.uniform(0, 1, (h, w)))
    return (rng.uniform(0, 1, (h, w)) < 0.4).astype(np.float32)


def surface(values):
    values = np.asarray(values, np.float32)
    return mf.Surface(values.shape[1], values.shape[0], values)


@pytest.fixture
def int_uniforms(monkeypatch):
    """Every (name, value) set through GPUShader.uniform_int, in order."""
    seen = []
    real = gpu.types.GPUShader.uniform_int

    def spy(self, name, value):
        seen.append((name, value))
        return real(self, name, value)

    monkeypatch.setattr(gpu.types.GPUShader, "uniform_int", spy)
    return seen


# -- surface -----------------------------------------------------------------------


def test_surface_holds_a_half_float_texture_and_its_framebuffer():
    s = mf.Surface(5, 3)
    assert (s.width, s.height) == (5, 3) and type(s.width) is int
    assert s.texture.format == "R16F" and (s.texture.width, s.texture.height) == (5, 3)
    assert isinstance(s.framebuffer, gpu.types.GPUFrameBuffer)
    with pytest.raises(AttributeError):
        s.width = 9


@pytest.mark.parametrize("column_major", [False, True])
def test_values_read_back_in_the_same_orientation_at_half_precision(column_major):
    if column_major:        # host buffers reach NumPy column-major, as in Blender 3.4
        gpu.testing.column_major_buffers(True)
    values = random_mask(7, 5, soft=True) * 3 - 1 + np.float32(1 / 3000)
    values[0, 4] = 1 - 2 ** -11  # the value next below 1
    s = surface(values)
    back = s.read()
    assert back.shape == (7, 5) and back.dtype == np.float32 and back.flags.c_contiguous
    np.testing.assert_array_equal(back, half(values))
    assert back[0, 4] == 1 - 2 ** -11


def test_reads_are_independent_copies():
    s = surface([[0.25, 0.5]])
    first, second = s.read(), s.read()
    first[0, 0] = 7
    np.testing.assert_array_equal(second, [[0.25, 0.5]])
    np.testing.assert_array_equal(s.read(), [[0.25, 0.5]])


@pytest.mark.parametrize("pixels, expected", [
    (np.array([[True, False]]), [[1.0, 0.0]]),
    (np.array([[255, -3]], np.int16), [[255.0, -3.0]]),
    (np.array([[0.5, 2.0]], np.float64), [[0.5, 2.0]]),
    ([0.25, 0.75], [[0.25, 0.75]]),                   # flat sequence of w * h values
    (np.array([[0.25], [0.75]]).T, [[0.25, 0.75]]),   # transposed view, in its logical order
    (np.array([[1.0, 0.0, 0.5, 0.0]])[:, ::2], [[1.0, 0.5]]),
])
def test_pixels_are_cast_by_value_in_row_major_order(pixels, expected):
    np.testing.assert_array_equal(mf.Surface(2, 1, pixels).read(), expected)


def test_one_by_one_surface_and_explicit_none():
    assert mf.Surface(1, 1, np.array([[0.5]], np.float32)).read().shape == (1, 1)
    assert mf.Surface(width=1, height=2, pixels=None).read().shape == (2, 1)


def test_wrong_element_count_makes_no_surface():
    before = gpu.testing.live_objects()
    with pytest.raises(ValueError, match="needs 6 pixel values, not 5"):
        mf.Surface(3, 2, np.zeros(5, np.float32))
    assert gpu.testing.live_objects() == before


# -- programs ----------------------------------------------------------------------


@pytest.fixture
def builds(monkeypatch):
    """The create-infos of the shaders built, in order."""
    infos = []
    real = gpu.shader.create_from_info

    def create_from_info(info):
        infos.append(info)
        return real(info)

    monkeypatch.setattr(gpu.shader, "create_from_info", create_from_info)
    return infos


def body(tag, uses="1.0"):
    return "// %s\nvoid main(){result=vec4(%s);}" % (tag, uses)


def test_program_is_built_once_per_key(builds):
    text = body("cache", "texelFetch(a,ivec2(0),0).r+texelFetch(b,ivec2(0),0).r+k")
    first = mf.program(text, ["a", "b"], [("FLOAT", "k")])
    again = mf.program(text, ("a", "b"), (("FLOAT", "k"),))
    assert again is first and len(builds) == 1
    assert mf._programs[(text, ("a", "b"), (("FLOAT", "k"),))] is first
    shader, batch = first
    assert isinstance(shader, gpu.types.GPUShader) and isinstance(batch, gpu.types.GPUBatch)
    assert mf.program(text, ["b", "a"], [("FLOAT", "k")]) is not first and len(builds) == 2


def test_pairs_in_another_order_build_another_program(builds):
    text = body("pairs", "float(i)+f")
    one = mf.program(text, (), [("INT", "i"), ("FLOAT", "f")])
    other = mf.program(text, (), [("FLOAT", "f"), ("INT", "i")])
    assert one is not other and len(builds) == 2
    assert [(t, n) for t, n, _ in builds[1]._push_constants] == [("FLOAT", "f"), ("INT", "i")]


def test_body_alone_declares_pos_and_result_only(builds):
    text = body("alone")
    mf.program(text)
    info = builds[0]
    assert info._vertex_in == [(0, "VEC2", "pos")] and info._samplers == [] and info._push_constants == []
    assert [o[:3] for o in info._fragment_out] == [(0, "VEC4", "result")]
    assert info._fragment_source == text
    assert info._vertex_source.strip() == "void main(){gl_Position=vec4(pos,0,1);}"


def test_failed_build_is_retried():
    text = body("retry")
    gpu.testing.fail_shader_builds(1)
    with pytest.raises(Exception, match="Shader Compile Error"):
        mf.program(text)
    assert not any(key[0] == text for key in mf._programs)
    assert mf.program(text) is mf.program(text)


def test_failed_batch_stores_nothing():
    text = body("batch")
    gpu.testing.fail_batches(1)
    with pytest.raises(RuntimeError):
        mf.program(text)
    assert not any(key[0] == text for key in mf._programs)


# -- render ------------------------------------------------------------------------


def test_render_fills_every_texel_with_the_body():
    s = mf.render(4, 3, body("constant", "0.375"))
    assert isinstance(s, mf.Surface) and (s.width, s.height) == (4, 3)
    np.testing.assert_array_equal(s.read(), np.full((3, 4), 0.375, np.float32))


def test_one_pixel_pass_runs_at_the_pixel_centre():
    s = mf.render(1, 1, body("centre", "gl_FragCoord.x * 10.0 + gl_FragCoord.y"))
    assert s.read()[0, 0] == 5.5


def test_fragments_address_their_own_texel():
    s = mf.render(5, 4, body("coords", "floor(gl_FragCoord.x) + 10.0 * floor(gl_FragCoord.y)"))
    np.testing.assert_array_equal(s.read(), np.add.outer(np.arange(4) * 10, np.arange(5)))


def test_render_sets_values_by_kind():
    text = body("kinds", "float(n) + f + v.x + v.y * 0.5 + w.z")
    s = mf.render(1, 1, text, parameters=[("INT", "n", 2), ("FLOAT", "f", 1),   # an int through the float setter
                                           ("VEC2", "v", (0.25, 0.5)), ("VEC3", "w", [0, 0, 4.0])])
    assert s.read()[0, 0] == 7.5


def test_every_operation_writes_every_texel():
    gpu.testing.nan_textures(True)  # new surfaces start as NaN, not zeros
    a = surface(random_mask(9, 10, 3))
    results = [mf.combine(a, a, "SUBTRACT"), mf.invert(a), mf.morphology(a, 4, False), mf.blur(a, 2, True),
               mf.polygon(10, 9, [(1.25, 1.25), (8.75, 2.25), (4.25, 7.75)])]
    results += [mf.modify(a, action, 2) for action in ("FEATHER", "BORDER", "SMOOTH", "NONE")]
    for out in results:
        assert not np.isnan(out.read()).any()


def test_render_samples_inputs_without_writing_them():
    source = surface([[0.25, 0.5, 1.0]])
    out = mf.render(3, 1, "void main(){result=vec4(2.0*texelFetch(src,ivec2(gl_FragCoord.xy),0).r);}",
                    [("src", source.texture)])
    np.testing.assert_array_equal(out.read(), [[0.5, 1.0, 2.0]])
    np.testing.assert_array_equal(source.read(), [[0.25, 0.5, 1.0]])


def host_state():
    return (gpu.state.blend_get(), gpu.state.depth_test_get(), gpu.state.viewport_get(),
            gpu.state.scissor_get(), gpu.state.active_framebuffer_get())


@pytest.fixture
def odd_state():
    gpu.state.blend_set("ALPHA")
    gpu.state.depth_test_set("LESS")
    gpu.state.viewport_set(3, 4, 50, 60)
    gpu.state.scissor_set(1, 2, 30, 40)
    return host_state()


def test_render_puts_the_host_state_back(odd_state):
    mf.render(6, 2, body("state"))
    assert host_state() == odd_state


def test_failing_pass_puts_the_host_state_back(odd_state):
    with pytest.raises(TypeError):
        mf.render(2, 2, "void main(){result=texelFetch(src,ivec2(0),0);}", [("src", "not a texture")])
    assert host_state() == odd_state


def test_failing_build_happens_before_any_state_is_touched(odd_state, monkeypatch):
    touched = []
    monkeypatch.setattr(gpu.state, "blend_get", lambda: touched.append(1))
    with pytest.raises(Exception, match="Shader Compile Error"):
        mf.render(2, 2, "void main(){ this is not glsl }")
    assert not touched


def test_zero_padded_read_for_the_pass_bodies():
    text = mf._SAMPLE
    assert text.startswith("\n") and text.endswith("\n") and "float sample_at(ivec2 p)" in text
    values = np.array([[0.25, 0.5], [0.75, 1.0]], np.float32)
    probe = text + "void main(){ivec2 p=ivec2(gl_FragCoord.xy)-ivec2(1);result=vec4(sample_at(p));}"
    out = mf.render(4, 4, probe, [("a", surface(values).texture)])
    np.testing.assert_array_equal(out.read(), np.pad(values, ((1, 1), (1, 1)))[:4, :4])


# -- combine, invert ---------------------------------------------------------------

COMBINE = {"ADD": np.maximum, "SUBTRACT": lambda x, y: x * (1 - y), "INTERSECT": np.minimum}


@pytest.mark.parametrize("mode", sorted(COMBINE))
def test_combine_modes(mode):
    a, b = random_mask(9, 11, 1, soft=True), random_mask(9, 11, 2, soft=True)
    out = mf.combine(surface(a), surface(b), mode)
    assert_stored(out.read(), COMBINE[mode](a, b))


def test_combine_identities():
    a = surface(random_mask(6, 7, 3))
    assert not mf.combine(a, a, "SUBTRACT").read().any()
    assert (mf.combine(a, mf.invert(a), mode="ADD").read() == 1).all()


def test_invert_is_not_clamped():
    values = np.array([[0.0, 0.25, 1.0, 1.5, -0.5]], np.float32)
    np.testing.assert_array_equal(mf.invert(surface(values)).read(), 1 - values)


def test_unlisted_mode_raises_key_error_before_any_pass():
    a = surface(np.ones((2, 2)))
    before = gpu.testing.live_objects()
    with pytest.raises(KeyError) as caught:
        mf.combine(a, a, "MULTIPLY")
    assert caught.value.args == ("MULTIPLY",) and gpu.testing.live_objects() == before


def test_combining_masks_of_different_sizes_is_refused():
    with pytest.raises(ValueError, match="different sizes"):
        mf.combine(surface(np.ones((4, 4))), surface(np.ones((4, 2))), "ADD")
    with pytest.raises(ValueError, match="different sizes"):
        mf.combine(surface(np.ones((3, 4))), surface(np.ones((4, 4))), "INTERSECT")


# -- morphology --------------------------------------------------------------------


def morph_ref(values, radius, expand):
    size = 2 * radius + 1
    f = ndimage.maximum_filter if expand else ndimage.minimum_filter
    return f(values, size=size, mode="constant", cval=0.0)


@pytest.mark.parametrize("radius", [1, 2, 4, 5, 13])
@pytest.mark.parametrize("expand", [True, False])
def test_morphology_is_the_square_filter(radius, expand):
    values = random_mask(40, 37, radius, soft=True)
    if radius > 5:  # sparse specks and a block, so a wide square still varies
        values = np.where(random_mask(40, 37, 99, soft=True) < 0.01, values, 0)
        values[12:30, 10:30] = np.maximum(values[12:30, 10:30], 0.25)
    out = mf.morphology(surface(values), radius, expand)
    np.testing.assert_array_equal(out.read(), morph_ref(values, radius, expand))


@pytest.mark.parametrize("radius", [4, 10, 14])
def test_morphology_reaches_across_the_border_with_signed_values(radius):
    values = half(random_mask(17, 31, radius, soft=True) * 2 - 1.25)
    for expand in (True, False):
        out = mf.morphology(surface(values), radius, expand)
        np.testing.assert_array_equal(out.read(), morph_ref(values, radius, expand))


def test_growing_beside_the_border_leaves_no_gap():
    values = np.zeros((1, 12), np.float32)
    values[0, 0] = 1
    out = mf.morphology(surface(values), 4, True).read()
    np.testing.assert_array_equal(out[0], [1] * 5 + [0] * 7)


@pytest.mark.parametrize("radius, steps", [
    (1, [1]), (2, [1, 1]), (4, [1, 3]), (5, [1, 3, 1]), (10, [1, 3, 6]),
    (13, [1, 3, 9]), (14, [1, 3, 9, 1]), (100, [1, 3, 9, 27, 60]),
])
def test_morphology_steps(radius, steps, int_uniforms):
    mf.morphology(mf.Surface(101, 1, np.zeros(101)), radius, True)
    assert [v for n, v in int_uniforms if n == "distance"] == steps * 2


def test_single_texel_grows_into_a_clipped_square():
    values = np.zeros((6, 6), np.float32)
    values[1, 4] = 1
    expected = np.zeros((6, 6), np.float32)
    expected[0:4, 2:6] = 1
    np.testing.assert_array_equal(mf.morphology(surface(values), 2, True).read(), expected)


def test_full_mask_shrinks_from_its_borders_and_grows_unchanged():
    full = surface(np.ones((12, 10)))
    expected = np.zeros((12, 10), np.float32)
    expected[3:9, 3:7] = 1
    np.testing.assert_array_equal(mf.morphology(full, 3, False).read(), expected)
    np.testing.assert_array_equal(mf.morphology(full, 3, True).read(), np.ones((12, 10)))


@pytest.mark.parametrize("radius", [0, -1, -2.5, 0.4, float("nan"), float("inf"), float("-inf"), -10 ** 30])
def test_morphology_without_a_radius_returns_its_input(radius):
    a = surface(np.eye(4))
    before = gpu.testing.live_objects()
    assert mf.morphology(a, radius, True) is a and mf.morphology(a, radius, False) is a
    assert mf.modify(a, "EXPAND", radius) is a and mf.modify(a, "CONTRACT", radius) is a
    assert gpu.testing.live_objects() == before


@pytest.mark.parametrize("radius, whole", [(1.6, 2), (2.5, 2), (3.5, 4), (np.float32(1.2), 1), (np.int64(2), 2)])
def test_fractional_radius_is_rounded_once(radius, whole, int_uniforms):
    values = random_mask(9, 9, 4)
    out = mf.morphology(surface(values), radius, True)
    np.testing.assert_array_equal(out.read(), morph_ref(values, whole, True))
    assert all(isinstance(v, int) for _, v in int_uniforms)


@pytest.mark.parametrize("radius", [12, 10 ** 9, 1e300, 10 ** 40])
def test_huge_radius_covers_the_mask(radius, int_uniforms):
    values = np.zeros((5, 12), np.float32)
    values[2, 3] = 0.75
    a = surface(values)
    np.testing.assert_array_equal(mf.morphology(a, radius, True).read(), np.full((5, 12), 0.75))
    np.testing.assert_array_equal(mf.morphology(a, radius, False).read(), np.zeros((5, 12)))
    assert sum(v for n, v in int_uniforms if n == "distance") == 4 * 12


# -- blur --------------------------------------------------------------------------


def blur_ref(values, radius, gaussian, directions=((1, 0), (0, 1))):
    values = np.asarray(values, np.float64)
    sigma = radius / 3.0 if radius / 3.0 > 0.5 else 0.5
    offsets = np.arange(-radius, radius + 1)
    weights = np.exp(-0.5 * offsets ** 2 / sigma ** 2) if gaussian else np.ones(len(offsets))
    h, w = values.shape
    for dx, dy in directions:
        dx, dy = int(dx), int(dy)
        total = np.zeros_like(values)
        for i, wt in zip(offsets, weights):
            shifted = np.zeros_like(values)
            sx, sy = i * dx, i * dy
            ys, xs = np.mgrid[0:h, 0:w]
            ys, xs = ys + sy, xs + sx
            inside = (ys >= 0) & (ys < h) & (xs >= 0) & (xs < w)
            shifted[inside] = values[ys[inside], xs[inside]]
            total += wt * shifted
        values = half(total / weights.sum()).astype(np.float64)
    return values.astype(np.float32)


@pytest.mark.parametrize("radius", [0, 1, 3, 6])
@pytest.mark.parametrize("gaussian", [False, True])
def test_blur_matches_the_reference(radius, gaussian):
    values = random_mask(13, 17, radius + 10)
    out = mf.blur(surface(values), radius, gaussian)
    np.testing.assert_allclose(out.read(), blur_ref(values, radius, gaussian), atol=SUM_ATOL)


def test_box_blur_of_a_full_mask_darkens_towards_the_border():
    out = mf.blur(surface(np.ones((9, 9))), 2, False).read()
    assert out[4, 0] == pytest.approx(0.6, abs=1e-3) and out[0, 4] == pytest.approx(0.6, abs=1e-3)
    assert out[0, 0] == pytest.approx(0.36, abs=1e-3) and out[4, 4] == 1.0


def test_blur_without_directions_returns_its_input():
    a = surface(np.eye(3))
    assert mf.blur(a, 3, True, ()) is a and mf.blur(a, 3, True, directions=[]) is a


def test_blur_of_radius_zero_copies_in_one_pass_per_direction(int_uniforms):
    values = random_mask(5, 6, 9, soft=True)
    a = surface(values)
    out = mf.blur(a, 0, True)
    assert out is not a and [v for n, v in int_uniforms if n == "radius"] == [0, 0]
    np.testing.assert_array_equal(out.read(), values)


@pytest.mark.parametrize("directions", [((2.0, 0.0),), ((0.0, 1.0), (1.0, 0.0), (1.0, 1.0)), [[-1.9, 0.5]]])
def test_blur_steps_along_whole_directions(directions):
    values = random_mask(11, 12, 5)
    out = mf.blur(surface(values), 2, False, directions)
    np.testing.assert_allclose(out.read(), blur_ref(values, 2, False, directions), atol=SUM_ATOL)


@pytest.mark.parametrize("radius", [-1, -0.2, float("nan"), float("-inf"), float("inf"), -10 ** 40])
def test_blur_without_a_radius_copies(radius, int_uniforms):
    values = random_mask(4, 5, 1, soft=True)
    for out in (mf.blur(surface(values), radius, False), mf.modify(surface(values), "NONE", radius)):
        np.testing.assert_array_equal(out.read(), values)
    assert {v for n, v in int_uniforms if n == "radius"} == {0}


@pytest.mark.parametrize("radius", [24, 48, 200])
@pytest.mark.parametrize("gaussian", [False, True])
def test_a_blur_wider_than_the_mask_reads_no_further_but_divides_by_its_radius(radius, gaussian, int_uniforms):
    values = random_mask(16, 24, 3)
    values[8, 12] = 1
    out = mf.blur(surface(values), radius, gaussian).read()
    assert {v for n, v in int_uniforms if n == "radius"} == {min(radius, 24)}
    np.testing.assert_allclose(out, blur_ref(values, radius, gaussian), atol=SUM_ATOL)


@pytest.mark.parametrize("radius", [10 ** 9, 1e300, 10 ** 40, 10 ** 400])
@pytest.mark.parametrize("action", [None, "FEATHER", "SMOOTH"])
def test_a_huge_blur_radius_spreads_the_mask_to_nothing(radius, action, int_uniforms):
    # Every window covers the mask, and the weights of a radius this large
    # leave less than half precision's smallest step of its sum.
    values = np.ones((4, 7))
    if action is None:
        out = mf.blur(surface(values), radius, True).read()
    else:
        out = mf.modify(surface(values), action, radius).read()
    assert {v for n, v in int_uniforms if n == "radius"} == {7}
    np.testing.assert_array_equal(out, np.zeros((4, 7)))


def test_a_blur_along_no_whole_step_keeps_the_mask_at_any_radius():
    values = random_mask(5, 6, 4, soft=True)
    for radius in (3, 40, 10 ** 12):
        out = mf.blur(surface(values), radius, True, ((0.5, -0.9),)).read()
        np.testing.assert_allclose(out, values, rtol=2 ** -10)


# -- modify ------------------------------------------------------------------------


def hard_edge(h=20, w=20, rows=10):
    values = np.zeros((h, w), np.float32)
    values[h - rows:, :] = 1
    return values


def test_feather_ramps_inside_the_selection():
    out = mf.modify(surface(hard_edge()), "FEATHER", 3).read()
    np.testing.assert_allclose(out[10:14, 10], [0.40, 0.88, 0.99, 1.0], atol=0.005)
    assert not out[:10].any()


def test_feather_matches_the_reference_and_never_raises_a_weight():
    values = random_mask(16, 18, 8)
    values[4:12, 5:15] = 1
    out = mf.modify(surface(values), "FEATHER", 2).read()
    h = blur_ref(values, 2, True, ((1, 0),))
    v = blur_ref(values, 2, True, ((0, 1),))
    np.testing.assert_allclose(out, half(values * np.clip(2 * np.minimum(h, v) - 1, 0, 1)), atol=SUM_ATOL)
    assert (out <= values).all()


def test_feathering_a_full_mask_fades_its_borders():
    out = mf.modify(surface(np.ones((12, 12))), "FEATHER", 3).read()
    assert out[6, 6] == 1.0 and out[0, 6] < 0.5 and out[6, 0] < 0.5 and out[0, 0] <= out[0, 6]


@pytest.mark.parametrize("radius", [0, 1, 2, 3])
def test_border_selects_texels_near_an_edge(radius):
    values = random_mask(14, 15, radius + 20)
    out = mf.modify(surface(values), "BORDER", radius).read()
    np.testing.assert_array_equal(out, morph_ref(values, radius, True) * (1 - morph_ref(values, radius, False)))
    if radius == 0:
        assert not out.any()


@pytest.mark.parametrize("action, expand", [("EXPAND", True), ("CONTRACT", False)])
def test_expand_and_contract(action, expand):
    values = random_mask(10, 10, 12)
    np.testing.assert_array_equal(mf.modify(surface(values), action, 2).read(), morph_ref(values, 2, expand))


@pytest.mark.parametrize("radius", [1, 2])
def test_smooth_keeps_the_majority(radius):
    values = random_mask(15, 16, radius + 30)
    out = mf.modify(surface(values), "SMOOTH", radius).read()
    assert set(np.unique(out)) <= {0.0, 1.0}
    np.testing.assert_array_equal(out, (blur_ref(values, radius, False) >= 0.5).astype(np.float32))


def test_smooth_keeps_a_texel_whose_box_mean_is_exactly_one_half():
    out = mf.modify(surface(np.full((5, 6), 0.5)), "SMOOTH", 1).read()
    expected = np.zeros((5, 6), np.float32)
    expected[1:4, 1:5] = 1.0          # a full window of halves: the mean is 0.5 exactly
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("action", ["NONE", "feather", "", 5, None, "\ud800"])
def test_other_actions_box_blur(action):
    values = random_mask(8, 9, 2)
    out = mf.modify(surface(values), action, 2).read()
    np.testing.assert_allclose(out, blur_ref(values, 2, False), atol=SUM_ATOL)


def test_feather_with_a_negative_radius_is_not_nan():
    values = random_mask(6, 6, 3)
    out = mf.modify(surface(values), "FEATHER", -4).read()
    np.testing.assert_array_equal(out, values)


# -- polygon -----------------------------------------------------------------------


def even_odd(points, w, h):
    """Pixel centres inside `points` by the even-odd rule, computed as the
    stand-in's GLSL test does, in float32."""
    p = np.asarray(points, np.float32)
    q = np.roll(p, -1, axis=0)
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float32) + np.float32(0.5)
    inside = np.zeros((h, w), bool)
    for (x0, y0), (x1, y1) in zip(p, q):
        crosses = (y0 > ys) != (y1 > ys)
        with np.errstate(divide="ignore", invalid="ignore"):
            x = x0 + (ys - y0) * (x1 - x0) / (y1 - y0)
        inside ^= crosses & (xs < x)
    return inside.astype(np.float32)


def star(cx, cy, r, turns=2, n=5):
    angles = np.pi / 2 + 2 * np.pi * turns * np.arange(n) / n
    return np.stack([cx + r * np.cos(angles), cy + r * np.sin(angles)], axis=1)


SQUARE = [(2.25, 1.75), (13.75, 1.75), (13.75, 9.25), (2.25, 9.25)]
HOLE = [(5.25, 3.75), (5.25, 7.25), (9.75, 7.25), (9.75, 3.75)]

POLYGONS = {
    "square": SQUARE,
    "square clockwise": SQUARE[::-1],
    "triangle": [(0.25, 0.25), (15.25, 3.75), (6.75, 11.75)],
    # the outer ring, a bridge to the hole, the hole the other way round, back
    "square with a hole": SQUARE + [SQUARE[0], HOLE[0]] + HOLE + [HOLE[0]],
    "hole the same way round": SQUARE + [SQUARE[0], HOLE[0]] + HOLE[::-1] + [HOLE[-1], HOLE[0]],
    "pentagram": star(8.1, 6.2, 5.9),
    "beyond the mask": [(-5.25, -3.75), (30.5, 4.25), (7.75, 40.25)],
}


@pytest.mark.parametrize("name", sorted(POLYGONS))
def test_polygon_fills_pixel_centres_by_the_even_odd_rule(name):
    points = POLYGONS[name]
    out = mf.polygon(16, 12, points).read()
    assert set(np.unique(out)) <= {0.0, 1.0}
    np.testing.assert_array_equal(out, even_odd(points, 16, 12))


def test_polygon_holes_and_winding():
    plain = mf.polygon(16, 12, SQUARE).read()
    holed = mf.polygon(16, 12, POLYGONS["square with a hole"]).read()
    assert (mf.polygon(16, 12, SQUARE[::-1]).read() == plain).all()
    assert (holed == mf.polygon(16, 12, POLYGONS["hole the same way round"]).read()).all()
    assert plain.sum() == 12 * 7 and holed.sum() == 12 * 7 - 5 * 3
    assert holed[5, 7] == 0 and holed[5, 3] == 1
    centre = mf.polygon(17, 13, star(8.5, 6.5, 6.0)).read()
    assert centre[6, 8] == 0.0 and centre[9, 8] == 1.0   # the pentagram's middle is a hole


def test_pixel_covered_but_centre_outside_is_unselected():
    out = mf.polygon(4, 4, [(0.0, 0.0), (3.45, 0.0), (3.45, 3.45), (0.0, 3.45)]).read()
    expected = np.zeros((4, 4), np.float32)
    expected[:3, :3] = 1
    np.testing.assert_array_equal(out, expected)


def test_polygon_of_no_points_selects_nothing():
    assert not mf.polygon(5, 4, []).read().any()


# -- from_image --------------------------------------------------------------------


def new_image(name, red):
    red = np.asarray(red, np.float32)
    h, w = red.shape
    img = bpy.data.images.new(name, w, h, float_buffer=True)
    pixels = np.zeros((h, w, 4), np.float32)
    pixels[..., 0] = red
    pixels[..., 1] = 0.5
    pixels[..., 3] = 1
    img.pixels.foreach_set(pixels.ravel())
    return img


def identity_rows(w, h):
    return ((1 / w, 0, 0), (0, 1 / h, 0))


@pytest.mark.parametrize("inverted", [False, True])
def test_image_of_the_mask_size_reads_its_red_channel(inverted):
    red = random_mask(6, 7, 4, soft=True) * 2.5 - 0.75
    red[0, :3] = [1.5, -0.25, 0.5]
    img = new_image("layer", red)
    out = mf.from_image(img, 7, 6, identity_rows(7, 6), inverted).read()
    assert_stored(out, np.clip(1 - red if inverted else red, 0, 1))
    assert list(out[0, :2]) == ([0.0, 1.0] if inverted else [1.0, 0.0])


def test_layer_image_placed_through_rows():
    red = random_mask(3, 4, 6, soft=True)
    img = new_image("placed", red)
    # a 4 x 3 layer with its lower left corner at mask pixel (2, 1)
    rows = [(1 / 4, 0, -2 / 4), (0, 1 / 3, -1 / 3)]
    for inverted in (False, True):
        out = mf.from_image(img, 8, 6, rows, inverted).read()
        expected = np.zeros((6, 8), np.float32)
        expected[1:4, 2:6] = 1 - red if inverted else red
        assert_stored(out, expected)


def test_only_the_half_open_square_is_read():
    img = new_image("edge", np.full((4, 4), 0.25))
    # u = x / 4 at pixel x: 0.0 at x = 0 (inside) and exactly 1.0 at x = 4 (outside)
    rows = [(0.25, 0, -0.125), (0, 0.25, -0.125)]
    for inverted, value in ((False, 0.25), (True, 0.75)):
        out = mf.from_image(img, 6, 6, rows, inverted).read()
        expected = np.zeros((6, 6), np.float32)
        expected[:4, :4] = value
        np.testing.assert_array_equal(out, expected)


def test_flat_colour_and_live_override():
    img = new_image("flat", np.zeros((3, 3)))
    textures.set_solid(img.name, (0.3, 0.9, 0.0, 1.0))
    out = mf.from_image(img, 5, 4, [(1 / 3, 0, 0), (0, 1 / 3, 0)], False).read()
    expected = np.zeros((4, 5), np.float32)
    expected[:3, :3] = 0.3
    assert_stored(out, expected)

    off = offscreen.acquire_offscreen(3, 3)
    with off.bind():
        gpu.state.active_framebuffer_get().clear(color=(0.625, 0.0, 0.0, 1.0))
    textures.set_override(img.name, off, 3, 3)
    out = mf.from_image(img, 3, 3, identity_rows(3, 3), True).read()
    np.testing.assert_array_equal(out, np.full((3, 3), 0.375))


def test_image_without_pixels_gives_none():
    before = gpu.testing.live_objects()
    assert mf.from_image(None, 4, 4, identity_rows(4, 4), False) is None
    assert mf.from_image(bpy.testing.add_image("empty"), 4, 4, identity_rows(4, 4), True) is None
    assert gpu.testing.live_objects() == before


def test_from_image_asks_for_generation_zero(monkeypatch):
    asked = []
    real = upload_cache.texture_for_image
    monkeypatch.setattr(upload_cache, "texture_for_image", lambda *args, **kw: asked.append((args, kw)) or real(*args))
    img = new_image("gen", np.ones((2, 2)))
    mf.from_image(img, 2, 2, identity_rows(2, 2), False)
    assert asked == [((img,), {})]
