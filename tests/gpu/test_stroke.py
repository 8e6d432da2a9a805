"""The GPU stroke buffer: its offscreens, pool use and failure paths, and its
stamping against the CPU stroke buffer stamping the same dab lists (one
colour per buffer, so the two hold the same RGBA; tolerance 2e-5: the GPU's
exp, sqrt and pow are approximate, the CPU works offsets out in double)."""
import bpy
import gpu
import numpy as np
import pytest

from quillmere2.core import selection as qsel
from quillmere2.gpu import offscreen, shaders, stroke
from quillmere2.paint.brush_fallback import CPUStrokeBuffer

StrokeBuffer = stroke.StrokeBuffer
COLOR = (0.2, 0.5, 0.9, 0.8)
WHITE = (1.0, 1.0, 1.0, 1.0)
RED = (1.0, 0.0, 0.0, 1.0)
GREEN = (0.0, 1.0, 0.0, 1.0)
NAN = float("nan")
INF = float("inf")
FALLOFFS = ("SMOOTH", "SPHERE", "ROOT", "SHARP", "LINEAR", "INVERSE_SQUARE", "CONSTANT", "SOFT")
TOL = 2e-5


def pixels(buf, which="front"):
    off = getattr(buf, which)
    return offscreen.read_offscreen(off, buf.width, buf.height).copy()


def both_sides(buf):
    """front, after checking that back holds the same pixels."""
    front = pixels(buf)
    np.testing.assert_array_equal(pixels(buf, "back"), front)
    return front


def random_dabs(seed, n, width, height, density=1.0, max_radius=12.0):
    rng = np.random.default_rng(seed)
    return [(float(x), float(y), float(r), float(f), density)
            for (x, y), r, f in zip(rng.uniform(-6, max(width, height) + 6, (n, 2)),
                                    rng.uniform(-1, max_radius, n), rng.uniform(0, 1.2, n))]


def gpu_selection(weights):
    """The (mask texture, row0, row1) of a weight map covering the buffer, and
    the CPU selection of the same weights at the mask's half precision."""
    h, w = weights.shape
    texture = qsel.Selection(weights).gpu().texture
    texture.filter_mode(False)  # pixel centres land within rounding of texel centres
    held = np.asarray(weights, np.float16).astype(np.float32)
    return (texture, (1.0 / w, 0.0, 0.0), (0.0, 1.0 / h, 0.0)), qsel.Selection(held)


def stamp_both(width, height, batches, selection=None, start=None):
    """Stamps `batches` ((dabs, color, hardness, falloff, buildup) each) into
    a GPU and a CPU buffer; returns (GPU front, CPU pixels)."""
    gpu_buf, cpu_buf = StrokeBuffer(width, height), CPUStrokeBuffer(width, height)
    try:
        if start is not None:
            start_both(gpu_buf, cpu_buf, start)
        if selection is not None:
            gpu_buf.selection, cpu_buf.selection = gpu_selection(selection)
        for args in batches:
            gpu_buf.dabs(*args)
            cpu_buf.dabs(*args)
        return both_sides(gpu_buf), cpu_buf.pixels.copy()
    finally:
        gpu_buf.free()


def start_both(gpu_buf, cpu_buf, start):
    """Puts a stroke of alpha `start` (one colour) into both buffers."""
    for off in (gpu_buf.front, gpu_buf.back):
        fill(off, start)
    cpu_buf.pixels[...] = start


def fill(off, values):
    tex = gpu.types.GPUTexture((values.shape[1], values.shape[0]), format="RGBA32F",
                               data=gpu.types.Buffer("FLOAT", values.size, np.ascontiguousarray(values).ravel()))
    shader = shaders.get_shaders()[1]  # a copy pass of the dab program writes texels one to one
    from gpu_extras.batch import batch_for_shader
    batch = batch_for_shader(shader, "TRI_STRIP", {"pos": [(-1, -1), (1, -1), (-1, 1), (1, 1)]})
    with off.bind():
        gpu.state.blend_set("NONE")
        shader.bind()
        shader.uniform_int("copy_only", 1)
        shader.uniform_float("rect", (-1.0, -1.0, 1.0, 1.0))
        shader.uniform_sampler("prev_tex", tex)
        batch.draw(shader)


def premultiplied(seed, width, height, color=COLOR, alphas=(0.0, 0.2, 0.7)):
    a = np.random.default_rng(seed).choice(alphas, (height, width)).astype(np.float32)
    return np.concatenate([np.float32(color[:3]) * a[..., None], a[..., None]], -1)


# --- module and buffer ----------------------------------------------------------

def test_module_names():
    names = [n for n in vars(stroke) if not n.startswith("__") or n == "__quillmere_publisher__"]
    assert names == ["__quillmere_publisher__", "gpu", "np", "batch_for_shader", "get_shaders",
                     "acquire_offscreen", "release_offscreen", "StrokeBuffer"]
    from gpu_extras.batch import batch_for_shader
    assert stroke.gpu is gpu and stroke.np is np and stroke.batch_for_shader is batch_for_shader
    assert stroke.get_shaders is shaders.get_shaders
    assert stroke.acquire_offscreen is offscreen.acquire_offscreen
    assert stroke.release_offscreen is offscreen.release_offscreen


def test_class_attributes():
    assert StrokeBuffer.is_cpu is False
    assert list(StrokeBuffer.FALLOFF_IDS.items()) == [(name, i) for i, name in enumerate(FALLOFFS)]
    assert StrokeBuffer.FALLOFF_IDS["INVERSE_SQUARE"] == 5
    with pytest.raises(TypeError):
        StrokeBuffer.FALLOFF_IDS["NEW"] = 9  # the table names what the program draws


def test_new_buffer():
    before = gpu.testing.live_objects("GPUOffScreen")
    buf = StrokeBuffer(3, 2)
    assert buf.is_cpu is False
    assert buf.selection is None and buf._selection_signature is None
    assert buf.data.dtype == np.float32 and buf.data.shape == (64, 8) and not buf.data.any()
    assert buf.front is not buf.back
    for off in (buf.front, buf.back):
        assert (off.width, off.height, off.texture_color.format) == (3, 2, "RGBA32F")
    assert buf.texture is buf.front.texture_color
    assert buf.shader is shaders.get_shaders()[1]
    assert isinstance(buf.ubo, gpu.types.GPUUniformBuf) and buf.batch is not None
    assert buf.selection_texture is not None and buf.selection_count == 0
    assert gpu.testing.live_objects("GPUOffScreen") == before + 2
    np.testing.assert_array_equal(both_sides(buf), 0.0)
    buf.free()
    sized = StrokeBuffer(np.int64(5), np.uint16(4))
    assert type(sized.width) is np.int64 and type(sized.height) is np.uint16
    assert (sized.front.width, sized.front.height) == (5, 4)
    sized.free()


def test_pooled_offscreens_come_back_empty():
    gpu.testing.nan_textures(True)  # new storage is not cleared by the host either
    first = StrokeBuffer(3, 2)
    np.testing.assert_array_equal(both_sides(first), 0.0)
    first.dabs([(1.5, 1.0, 4.0, 1.0, 1.0)], COLOR, 0.5)
    assert pixels(first).any()
    held = {id(first.front), id(first.back)}
    first.free()
    second = StrokeBuffer(3, 2)
    assert {id(second.front), id(second.back)} == held  # both taken from the pool
    np.testing.assert_array_equal(both_sides(second), 0.0)
    second.free()


def test_clear_empties_both_and_keeps_the_binding():
    buf = StrokeBuffer(16, 12)
    buf.dabs(random_dabs(1, 10, 16, 12), COLOR, 0.3)
    assert pixels(buf).any()
    other = gpu.types.GPUOffScreen(4, 4, format="RGBA32F")
    with other.bind():
        bound = gpu.state.active_framebuffer_get()
        assert buf.clear() is None
        assert gpu.state.active_framebuffer_get() == bound
    np.testing.assert_array_equal(both_sides(buf), 0.0)
    buf.free()
    other.free()


@pytest.mark.parametrize("nth", [1, 2])
def test_failed_acquisition_hands_back_what_was_taken(nth):
    before = gpu.testing.live_objects("GPUOffScreen")
    gpu.testing.fail_offscreen(nth)
    with pytest.raises(RuntimeError, match="failed to create offscreen"):
        StrokeBuffer(7, 5)
    idle = [off for bucket in offscreen._offscreen_pool.values() for off in bucket]
    assert len(idle) == nth - 1  # the first is back in the pool when the second fails
    assert gpu.testing.live_objects("GPUOffScreen") == before + nth - 1
    buf = StrokeBuffer(7, 5)  # and is taken again by the next buffer
    assert all(any(off is b for b in (buf.front, buf.back)) for off in idle)
    np.testing.assert_array_equal(both_sides(buf), 0.0)
    buf.free()


def test_failure_before_acquiring_takes_nothing(monkeypatch):
    import quillmere2.gpu.selection as gsel
    before = gpu.testing.live_objects("GPUOffScreen")
    monkeypatch.setattr(gsel, "upload", lambda polygons: (None, 0, "extra"))
    with pytest.raises(ValueError):
        StrokeBuffer(7, 5)
    gpu.testing.fail_context(True)
    with pytest.raises(RuntimeError):
        StrokeBuffer(7, 5)
    gpu.testing.fail_context(False)
    assert gpu.testing.live_objects("GPUOffScreen") == before and not offscreen._offscreen_pool


def test_failed_first_clear_hands_both_back(monkeypatch):
    taken = []

    def acquire(w, h):
        off = offscreen.acquire_offscreen(w, h)
        taken.append(off)
        if len(taken) == 2:
            monkeypatch.setattr(type(gpu.state.active_framebuffer_get()), "clear", broken_clear, raising=False)
        return off

    def broken_clear(self, **kwargs):
        raise RuntimeError("clear failed")

    monkeypatch.setattr(stroke, "acquire_offscreen", acquire)
    with pytest.raises(RuntimeError, match="clear failed"):
        StrokeBuffer(6, 6)
    idle = [off for bucket in offscreen._offscreen_pool.values() for off in bucket]
    assert len(taken) == 2 and all(any(off is i for i in idle) for off in taken)


def test_free():
    buf = StrokeBuffer(8, 6)
    buf.selection = marker = ("kept", (0, 0, 0), (0, 0, 0))
    buf._selection_signature = "signature"
    kept = (buf.width, buf.height, buf.shader, buf.data, buf.selection_count)
    offscreens = (buf.front, buf.back)
    assert buf.free() is None
    assert (buf.front, buf.back, buf.ubo, buf.selection_texture, buf.batch) == (None,) * 5
    assert (buf.width, buf.height, buf.shader, buf.data, buf.selection_count) == kept
    assert buf.selection is marker and buf._selection_signature == "signature"
    idle = [off for bucket in offscreen._offscreen_pool.values() for off in bucket]
    assert len(idle) == 2 and all(any(off is i for i in idle) for off in offscreens)
    buf.free()
    assert len([off for bucket in offscreen._offscreen_pool.values() for off in bucket]) == 2
    for call in (lambda: buf.texture, buf.clear, lambda: buf.dab(4, 4, 2, COLOR, 0.5, 1.0)):
        with pytest.raises(RuntimeError, match="freed"):
            call()
    buf.dabs([], COLOR, 0.5)  # nothing to draw: nothing asked of the GPU
    buf.dabs([(4, 4, 2, NAN, 1)], COLOR, 0.5)


def test_freed_windows_buffers_are_disposed_of():
    window = bpy.testing.open_window(make_current=True)
    owner = window.as_pointer()
    buf = StrokeBuffer(8, 6)
    offscreens = (buf.front, buf.back)
    bpy.testing.close_window(window)
    buf.free()
    assert not offscreen._offscreen_pool.get((owner, 8, 6))
    for off in offscreens:
        with pytest.raises(ReferenceError):
            off.width


# --- stamping against the CPU stroke buffer --------------------------------------

@pytest.mark.parametrize("falloff", FALLOFFS + ("smooth", "OTHER", "", None, "\ud800", ["SOFT"]))
@pytest.mark.parametrize("hardness", [0.0, 0.6, 0.999])
def test_profiles_match_the_cpu_buffer(falloff, hardness):
    dabs = random_dabs(1, 25, 53, 41)
    got, want = stamp_both(53, 41, [(dabs, COLOR, hardness, falloff, False)])
    np.testing.assert_allclose(got, want, atol=TOL, rtol=0)
    if falloff not in FALLOFFS:
        smooth, _ = stamp_both(53, 41, [(dabs, COLOR, hardness, "SMOOTH", False)])
        np.testing.assert_array_equal(got, smooth)


@pytest.mark.parametrize("density", [1.0, 2.0, 0.5, 0.0, -1.0, 1e300])
@pytest.mark.parametrize("buildup", [False, True], ids=["ceiling", "buildup"])
def test_deposits_match_the_cpu_buffer(buildup, density):
    dabs = random_dabs(2, 40, 47, 39, density=density)
    for falloff, hardness, color in (("LINEAR", 0.2, COLOR), ("CONSTANT", 0.0, (0.3, 0.3, 0.1, 1.7)),
                                     ("SOFT", 0.5, (1.0, 0.2, 0.0, 0.35))):
        got, want = stamp_both(47, 39, [(dabs, color, hardness, falloff, buildup)])
        np.testing.assert_allclose(got, want, atol=TOL, rtol=0)


def test_strokes_accumulate_over_calls_as_on_the_cpu():
    batches = [(random_dabs(seed, 30, 40, 30), COLOR, hardness, falloff, buildup)
               for seed, hardness, falloff, buildup in ((3, 0.2, "SPHERE", False), (4, 0.8, "SOFT", True),
                                                         (5, 1.0, "SMOOTH", False), (6, 0.0, "ROOT", True))]
    got, want = stamp_both(40, 30, batches, start=premultiplied(7, 40, 30))
    np.testing.assert_allclose(got, want, atol=TOL, rtol=0)


@pytest.mark.parametrize("buildup", [False, True], ids=["ceiling", "buildup"])
@pytest.mark.parametrize("extra", [1.0, 2.0, INF, NAN, -0.5], ids=["one", "two", "inf", "nan", "negative"])
def test_selection_matches_the_cpu_buffer(buildup, extra):
    # Weights above 1 count as 1, NaN and negative ones as unselected, on both.
    weights = np.random.default_rng(4).choice([0.0, 0.25, 0.5, 0.7, extra], (30, 40))
    dabs = random_dabs(5, 30, 40, 30)
    got, want = stamp_both(40, 30, [(dabs, COLOR, 0.3, "SPHERE", buildup)], selection=weights,
                           start=premultiplied(6, 40, 30))
    np.testing.assert_allclose(got, want, atol=TOL, rtol=0)
    kept = ~(weights > 0)
    np.testing.assert_array_equal(got[kept], premultiplied(6, 40, 30)[kept])
    assert got[..., 3].max() <= 1.0


def test_selection_rows_mapping_outside_the_mask_keep_the_pixels():
    start = premultiplied(8, 20, 16, color=RED)
    buf = StrokeBuffer(20, 16)
    for off in (buf.front, buf.back):
        fill(off, start)
    mask = gpu_selection(np.ones((4, 4)))[0][0]
    # u = x / 10 - 0.5: columns 0-4 left of the mask, 15-19 at u >= 1.
    buf.selection = (mask, (0.1, 0.0, -0.5), (0.0, 1.0 / 16, 0.0))
    buf.dabs([(10.0, 8.0, 40.0, 1.0, 1.0)], GREEN, 1.0)
    got = both_sides(buf)
    np.testing.assert_array_equal(got[:, :5], start[:, :5])
    np.testing.assert_array_equal(got[:, 15:], start[:, 15:])
    np.testing.assert_array_equal(got[:, 5:15], np.broadcast_to(np.float32(GREEN), (16, 10, 4)))
    buf.selection = None  # and painting everywhere again
    buf.dabs([(10.0, 8.0, 40.0, 1.0, 1.0)], GREEN, 1.0)
    np.testing.assert_array_equal(both_sides(buf), np.broadcast_to(np.float32(GREEN), (16, 20, 4)))
    buf.free()


def test_large_radii_and_far_centres_match_the_cpu_buffer():
    # The CPU works offsets out in double: a hard rim thousands of pixels out
    # moves by up to 1e-4 between the two.
    dabs = [(300.5, -120.0, 400.0, 0.6, 1.0), (-5e3, 20.0, 5e3 + 12.0, 1.0, 1.0),
            (40.0, 30.0, 1e6, 0.3, 1.0), (1e15, 1e15, 3.0, 1.0, 1.0)]
    for falloff, hardness in (("SMOOTH", 0.4), ("CONSTANT", 0.0), ("SOFT", 0.0), ("LINEAR", 1.0)):
        got, want = stamp_both(61, 45, [(dabs, COLOR, hardness, falloff, True)])
        np.testing.assert_allclose(got, want, atol=2e-4, rtol=0)


@pytest.mark.parametrize("dab", [(-1e30, 9.0, 1e30, 0.8, 1.0), (30.0, -3e38, 3.4e38, 0.9, 1.0),
                                 (2.0**24 + 24.0, 5.0, 2.0**24, 0.7, 2.0), (-2.0**23 + 9.0, 7.0, 2.0**23, 1.0, 1.0),
                                 (-3e38, -3e38, 3e38, 1.0, 1.0)])
@pytest.mark.parametrize("falloff,hardness", [("CONSTANT", 0.0), ("LINEAR", 1.0), ("SMOOTH", 0.4), ("SOFT", 0.0)])
def test_radii_beyond_single_precision_match_the_cpu_buffer(dab, falloff, hardness):
    # Each dab alone: on the GPU it is stamped within its own rectangle then,
    # as on the CPU (a chunk's rectangle is the union of its dabs'). Within a
    # pixel of the rim single precision cannot place the sub-samples, and the
    # two round them differently: up to one sub-sample's share (0.25) there.
    got, want = stamp_both(61, 45, [([dab], COLOR, hardness, falloff, True)])
    assert np.isfinite(got).all() and got[..., 3].min() >= 0 and got[..., 3].max() <= 1
    cx, cy, radius = (float(np.float32(v)) for v in dab[:3])
    y, x = np.mgrid[0:45, 0:61] + 0.5
    far = np.abs(np.hypot(x - cx, y - cy) - radius) > 1.5
    np.testing.assert_allclose(got[far], want[far], atol=TOL, rtol=0)
    assert np.abs(got - want).max() <= 0.25 + TOL


# --- chunks ---------------------------------------------------------------------

def test_chunks_of_64_stamp_what_one_dab_at_a_time_does():
    dabs = random_dabs(9, 150, 48, 40, max_radius=6.0)
    chunked = StrokeBuffer(48, 40)
    chunked.dabs(dabs, COLOR, 0.4, "SMOOTH", True)
    single = StrokeBuffer(48, 40)
    for cx, cy, radius, flow, density in dabs:
        single.dab(cx, cy, radius, COLOR, 0.4, flow, "SMOOTH", True, density)
    got = both_sides(chunked)
    np.testing.assert_allclose(got, both_sides(single), atol=1e-6, rtol=0)
    cpu = CPUStrokeBuffer(48, 40)
    cpu.dabs(dabs, COLOR, 0.4, "SMOOTH", True)
    np.testing.assert_allclose(got, cpu.pixels, atol=TOL, rtol=0)
    chunked.free()
    single.free()


def test_a_second_chunk_leaves_the_stamp_rows_after_it():
    dabs = [(float(i % 8) * 4 + 2, float(i // 8) * 4 + 2, 1.0 + i / 64, 0.5, 1.0) for i in range(65)]
    buf = StrokeBuffer(32, 32)
    buf.dabs(dabs, COLOR, 0.5)
    rows = np.float32([d for d in dabs])
    np.testing.assert_array_equal(buf.data[0, :5], rows[64])
    np.testing.assert_array_equal(buf.data[1:, :5], rows[1:64])
    assert not buf.data[:, 5:].any()
    cpu = CPUStrokeBuffer(32, 32)
    cpu.dabs(dabs, COLOR, 0.5)
    np.testing.assert_allclose(both_sides(buf), cpu.pixels, atol=TOL, rtol=0)
    buf.free()


def test_a_chunk_off_the_buffer_is_skipped_and_the_next_drawn():
    off_buffer = [(-20.0 - i, 10.0, 3.0, 1.0, 1.0) for i in range(64)]
    buf = StrokeBuffer(20, 20)
    buf.dabs(off_buffer + [(10.0, 10.0, 2.0, 1.0, 1.0)], COLOR, 0.5)
    assert not buf.data[1:].any()  # the skipped chunk wrote no rows
    np.testing.assert_array_equal(buf.data[0, :5], (10.0, 10.0, 2.0, 1.0, 1.0))
    cpu = CPUStrokeBuffer(20, 20)
    cpu.dab(10.0, 10.0, 2.0, COLOR, 0.5, 1.0)
    np.testing.assert_allclose(both_sides(buf), cpu.pixels, atol=TOL, rtol=0)
    buf.free()


def recoloured(front):
    """Rows and columns whose red under-paint a green stamp rewrote."""
    green = front[..., 1] > 0
    return np.flatnonzero(green.any(axis=1)), np.flatnonzero(green.any(axis=0))


def red_buffer(width, height):
    buf = StrokeBuffer(width, height)
    buf.dabs([(width / 2, height / 2, 4.0 * max(width, height), 0.5, 1.0)], RED, 1.0)
    return buf


@pytest.mark.parametrize("dabs,rows,columns", [
    ([(0.0, 0.0, 10.0, 0.0, 1.0)], range(0, 11), range(0, 11)),           # clamped at the corner
    ([(6.5, 6.5, 0.0, 0.0, 1.0)], range(5, 8), range(5, 8)),               # radius 0: 0.5 + 1 around
    ([(6.5, 6.5, NAN, 0.0, 1.0)], range(5, 8), range(5, 8)),
    ([(6.5, 6.5, -INF, 0.0, 1.0)], range(5, 8), range(5, 8)),
    ([(3.0, 4.0, 1.0, 0.0, 1.0), (20.0, 12.0, 2.0, 0.0, 1.0)], range(2, 15), range(1, 23)),  # union
    ([(31.0, 23.5, 2.0, 0.0, 1.0)], range(20, 24), range(28, 32)),         # clamped at the far corner
])
def test_a_chunk_recolours_its_padded_rectangle(dabs, rows, columns):
    buf = red_buffer(32, 24)
    before = both_sides(buf)
    buf.dabs(dabs, GREEN, 0.5)
    got = both_sides(buf)
    got_rows, got_columns = recoloured(got)
    np.testing.assert_array_equal(got_rows, list(rows))
    np.testing.assert_array_equal(got_columns, list(columns))
    inside = np.zeros((24, 32), bool)
    inside[rows.start:rows.stop, columns.start:columns.stop] = True
    a = before[..., 3]
    np.testing.assert_array_equal(got[..., 3], a)  # flow 0: the alpha stays, the colour changes
    np.testing.assert_array_equal(got[~inside], before[~inside])
    np.testing.assert_allclose(got[inside], np.float32(GREEN) * a[inside][:, None], atol=1e-7)
    buf.free()


@pytest.mark.parametrize("radius", [0.0, -4.0, 0.2, NAN, -INF])
def test_small_or_invalid_radius_stamps_half_a_pixel(radius):
    got, want = stamp_both(12, 12, [([(6.5, 6.5, radius, 1.0, 1.0)], COLOR, 0.0, "SMOOTH", False)])
    half, _ = stamp_both(12, 12, [([(6.5, 6.5, 0.5, 1.0, 1.0)], COLOR, 0.0, "SMOOTH", False)])
    np.testing.assert_array_equal(got, half)
    np.testing.assert_allclose(got, want, atol=TOL, rtol=0)
    assert got[6, 6, 3] > 0


@pytest.mark.parametrize("bad", [(8.0, 8.0, 5.0, NAN, 1.0), (8.0, 8.0, 5.0, INF, 1.0),
                                 (8.0, 8.0, 5.0, 1.0, NAN), (8.0, 8.0, 5.0, 1.0, -INF),
                                 (8.0, 8.0, 5.0, -INF, INF)])
def test_records_with_non_finite_flow_or_density_stamp_nothing(bad):
    good = (4.0, 5.0, 3.0, 0.7, 1.0)
    got, want = stamp_both(16, 16, [([bad, good], COLOR, 0.3, "SMOOTH", False)])
    only_good, _ = stamp_both(16, 16, [([good], COLOR, 0.3, "SMOOTH", False)])
    np.testing.assert_array_equal(got, only_good)
    np.testing.assert_allclose(got, want, atol=TOL, rtol=0)


def test_dab_is_a_batch_of_one():
    got = StrokeBuffer(24, 24)
    got.dab(11.3, 9.8, 6.0, COLOR, 0.3, 0.7)
    want = StrokeBuffer(24, 24)
    want.dabs([(11.3, 9.8, 6.0, 0.7, 1.0)], COLOR, 0.3, "SMOOTH", False)
    np.testing.assert_array_equal(both_sides(got), both_sides(want))
    got.dab(cx=3, cy=4, radius=2, color=WHITE, hardness=1, flow=1, falloff="LINEAR", buildup=True, density=2)
    want.dabs([(3, 4, 2, 1, 2)], WHITE, 1, "LINEAR", True)
    np.testing.assert_array_equal(both_sides(got), both_sides(want))
    got.free()
    want.free()


def test_dab_goes_through_the_buffers_own_dabs():
    calls = []

    class Recording(StrokeBuffer):
        def dabs(self, dabs, color, hardness, falloff="SMOOTH", buildup=False):
            calls.append((dabs, color, hardness, falloff, buildup))

    buf = Recording(4, 4)
    buf.dab(1, 2, 3, WHITE, 0.5, 0.25)
    assert calls == [([(1, 2, 3, 0.25, 1.0)], WHITE, 0.5, "SMOOTH", False)]
    buf.free()


def test_records_may_be_any_iterables_and_extra_numbers_are_ignored():
    records = [(4, 5, 3, 1, 1), [9.5, 4.0, 2.0, 0.5, 2.0, 99.0], np.array([12.0, 12.0, 5.0, 0.8, 1.0]),
               iter((2.0, 14.0, 3.0, 1.0, 1.0)), (8, 8, 2, 1, 1, "ignored")]
    buf = StrokeBuffer(16, 16)
    buf.dabs((r for r in records), COLOR, 0.5)
    cpu = CPUStrokeBuffer(16, 16)
    cpu.dabs([(4, 5, 3, 1, 1), (9.5, 4.0, 2.0, 0.5, 2.0), (12.0, 12.0, 5.0, 0.8, 1.0), (2.0, 14.0, 3.0, 1.0, 1.0),
              (8, 8, 2, 1, 1)], COLOR, 0.5)
    np.testing.assert_allclose(both_sides(buf), cpu.pixels, atol=TOL, rtol=0)
    buf.free()


# --- refused input, GPU state ------------------------------------------------------

def draw_state():
    return (gpu.state.blend_get(), gpu.state.depth_test_get(), tuple(gpu.state.viewport_get()),
            gpu.state.active_framebuffer_get())


@pytest.fixture
def odd_state():
    gpu.state.blend_set("ALPHA")
    gpu.state.depth_test_set("LESS")
    return draw_state()


@pytest.mark.parametrize("bad,error", [
    ((NAN, 2.0, 3.0, 1.0, 1.0), ValueError), ((1.0, NAN, 3.0, 1.0, 1.0), ValueError),
    ((INF, 2.0, 3.0, 1.0, 1.0), ValueError), ((1.0, -INF, 3.0, 1.0, 1.0), ValueError),
    ((1e39, 2.0, 3.0, 1.0, 1.0), ValueError), ((NAN, 2.0, 3.0, NAN, 1.0), ValueError),
    ((1.0, 2.0, INF, 1.0, 1.0), ValueError), ((1.0, 2.0, 1e39, 1.0, 1.0), ValueError),
    ((1.0, 2.0, 3.0, 1.0), ValueError), (5, TypeError), ((1.0, "2", 3.0, 1.0, 1.0), TypeError),
    ((1.0, 2.0, 3.0, True, 1.0), TypeError), (None, TypeError),
])
def test_a_bad_record_is_refused_before_anything_is_drawn(odd_state, bad, error):
    buf = red_buffer(16, 16)
    before = both_sides(buf)
    with pytest.raises(error):
        buf.dabs([(4.0, 4.0, 3.0, 1.0, 1.0)] * 70 + [bad], GREEN, 0.5)
    np.testing.assert_array_equal(both_sides(buf), before)
    assert draw_state() == odd_state
    buf.free()


@pytest.mark.parametrize("color,hardness,error", [
    ((1.0, 1.0, 1.0), 0.5, IndexError), ((1.0, NAN, 1.0, 1.0), 0.5, ValueError),
    ((1.0, 1.0, 1.0, INF), 0.5, ValueError), ((1e39, 1.0, 1.0, 1.0), 0.5, ValueError),
    (WHITE, NAN, ValueError), (WHITE, -INF, ValueError), (WHITE, INF, ValueError), (None, 0.5, TypeError),
    (("r", "g", "b", "a"), 0.5, TypeError), (WHITE, "hard", TypeError),
])
def test_colour_and_hardness_are_checked_before_anything_is_drawn(odd_state, color, hardness, error):
    buf = red_buffer(8, 8)
    before = both_sides(buf)
    with pytest.raises(error):
        buf.dabs([(4.0, 4.0, 2.0, 1.0, 1.0)], color, hardness)
    np.testing.assert_array_equal(both_sides(buf), before)
    assert draw_state() == odd_state
    buf.free()


@pytest.mark.parametrize("selection,error", [
    (("texture", (1, 0, 0)), ValueError), (5, TypeError), ((None, (1, 0, 0), (0, 1, 0), 4), ValueError),
    ((None, (1, 0), (0, 1, 0)), ValueError), ((None, (1, 0, NAN), (0, 1, 0)), ValueError),
    ((None, (1, 0, 0), (0, INF, 0)), ValueError), ((None, (1, 0, 0), (0, "1", 0)), TypeError),
])
def test_a_malformed_selection_is_refused_before_anything_is_drawn(odd_state, selection, error):
    buf = red_buffer(8, 8)
    before = both_sides(buf)
    buf.selection = selection
    with pytest.raises(error):
        buf.dabs([(4.0, 4.0, 2.0, 1.0, 1.0)], GREEN, 0.5)
    np.testing.assert_array_equal(both_sides(buf), before)
    assert draw_state() == odd_state
    buf.free()


def test_state_is_restored_after_drawing_and_after_a_host_error(odd_state):
    buf = StrokeBuffer(16, 16)
    buf.dabs(random_dabs(10, 70, 16, 16), COLOR, 0.5)
    assert draw_state() == odd_state
    buf.selection = ("not a texture", (1 / 16, 0, 0), (0, 1 / 16, 0))
    with pytest.raises(TypeError):
        buf.dabs([(4.0, 4.0, 2.0, 1.0, 1.0)], COLOR, 0.5)
    assert draw_state() == odd_state
    buf.free()


def test_state_is_restored_and_buffers_returned_after_the_gpu_fails(odd_state):
    buf = StrokeBuffer(16, 16)
    offscreens = (buf.front, buf.back)
    gpu.testing.fail_context(True)  # the host fails in the middle of the passes
    with pytest.raises(RuntimeError):
        buf.dabs([(4.0, 4.0, 2.0, 1.0, 1.0)], COLOR, 0.5)
    gpu.testing.fail_context(False)
    assert draw_state() == odd_state
    buf.free()
    idle = [off for bucket in offscreen._offscreen_pool.values() for off in bucket]
    assert all(any(off is i for i in idle) for off in offscreens)


def test_nothing_to_draw_asks_nothing_of_the_gpu(monkeypatch):
    buf = StrokeBuffer(8, 8)

    def refused(*args):
        raise AssertionError("GPU state touched")

    for name in ("blend_get", "blend_set", "depth_test_get", "depth_test_set"):
        monkeypatch.setattr(gpu.state, name, refused)
    buf.dabs([], COLOR, 0.5)
    buf.dabs([(4.0, 4.0, 2.0, NAN, 1.0), (4.0, 4.0, 2.0, 1.0, INF)], COLOR, 0.5)
    monkeypatch.undo()
    np.testing.assert_array_equal(both_sides(buf), 0.0)
    buf.free()
