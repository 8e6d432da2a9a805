"""Opaque GPU copies of packed sources: the per-window cache with its LRU,
budget and prune rules, and the scaled-down previews read back from them."""
import re
import types

import bpy
import gpu
import numpy as np
import pytest

from quillmere2.gpu import effects, offscreen, opaque_feed as of, textures, upload_cache

ATOL = 1e-6   # RGBA32F copies of RGBA32F uploads sampled at texel centres


@pytest.fixture(autouse=True)
def fresh_tables():
    of.clear()
    yield
    of.clear()


def new_image(name, width, height, seed=0):
    image = bpy.data.images.new(name, width, height, float_buffer=True)
    rng = np.random.default_rng(seed)
    pixels = rng.uniform(-0.5, 2.0, (height, width, 4)).astype(np.float32)
    pixels[..., 3] = rng.uniform(0.0, 1.0, (height, width))
    pixels[0, 0, 3] = 0.0
    image.pixels.foreach_set(pixels.ravel())
    return image, pixels


def read_copy(image):
    """The pixels of the cached copy of `image` for the current window."""
    window = bpy.context.window
    key = (window.as_pointer() if window else 0, image.session_uid) + tuple(image.size)
    return offscreen.read_offscreen(of._cache[key], *image.size).copy()


def opaque(pixels):
    out = pixels.copy()
    out[..., 3] = 1.0
    return out


class FakeCopy:
    """An entry for the prune rules, which read only the size and free it."""

    def __init__(self, width, height, error=None):
        self.width, self.height, self.error, self.freed = width, height, error, 0

    def free(self):
        self.freed += 1
        if self.error is not None:
            raise self.error


@pytest.fixture
def disposed(monkeypatch):
    """Offscreens that prune disposes, in order (passed through to the pool)."""
    seen = []
    real = offscreen.dispose

    def spy(off):
        seen.append(off)
        return real(off)

    monkeypatch.setattr(offscreen, "dispose", spy)
    return seen


@pytest.fixture
def made(monkeypatch):
    """Offscreens created through `gpu.types.GPUOffScreen`, with their frees."""
    created = []
    base = gpu.types.GPUOffScreen

    class Recording(base):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.frees = 0
            created.append(self)

        def free(self):
            self.frees += 1
            super().free()

    monkeypatch.setattr(gpu.types, "GPUOffScreen", Recording)
    return created


# -- opaque copies ----------------------------------------------------------------


def test_copy_is_opaque_and_drawn_afresh_into_the_same_buffer():
    image, pixels = new_image("packed", 5, 3)
    texture = of.opaque_resource(image)
    key = (bpy.context.window.as_pointer(), image.session_uid, 5, 3)
    assert list(of._cache) == [key]
    assert texture is of._cache[key].texture_color
    np.testing.assert_allclose(read_copy(image), opaque(pixels), atol=ATOL)

    # A flat colour now stands for the image: the same buffer shows it throughout.
    textures.set_solid(image.name, (0.2, 0.4, 0.6, 0.0))
    assert of.opaque_resource(image) is texture
    np.testing.assert_allclose(read_copy(image), np.broadcast_to([0.2, 0.4, 0.6, 1.0], (3, 5, 4)),
                               atol=ATOL)
    assert len(of._cache) == 1


def test_entries_are_keyed_by_window_identity_and_size():
    image, _ = new_image("a", 4, 2)
    first = of.opaque_resource(image)
    image.name = "renamed"
    assert of.opaque_resource(image) is first          # a rename keeps the entry

    bpy.testing.set_window(None)
    without_window = of.opaque_resource(image)
    assert without_window is not first
    assert list(of._cache)[-1][0] == 0

    image.scale(6, 2)                                    # a new size: a new entry, the old stays
    of.opaque_resource(image)
    assert [key[2:] for key in of._cache] == [(4, 2), (4, 2), (6, 2)]


@pytest.mark.parametrize("fail", [False, True])
def test_copy_restores_blend_and_depth_test(monkeypatch, fail):
    image, _ = new_image("s", 2, 2)
    if fail:
        def broken(image, generation=0):
            raise RuntimeError("upload failed")
        monkeypatch.setattr(upload_cache, "texture_for_image", broken)
    gpu.state.blend_set("ALPHA")
    gpu.state.depth_test_set("LESS_EQUAL")
    if fail:
        with pytest.raises(RuntimeError, match="upload failed"):
            of.opaque_resource(image)
    else:
        of.opaque_resource(image)
    assert (gpu.state.blend_get(), gpu.state.depth_test_get()) == ("ALPHA", "LESS_EQUAL")
    assert len(of._cache) == 1           # the entry stays; the next call draws it again


# -- prune and clear ----------------------------------------------------------------


def test_prune_drops_closed_windows_and_deleted_images(disposed):
    kept, _ = new_image("kept", 2, 2)
    gone, _ = new_image("gone", 2, 2)
    main = bpy.context.window
    other = bpy.testing.open_window(make_current=True)
    of.opaque_resource(kept)                     # window that will close
    bpy.testing.set_window(main)
    of.opaque_resource(gone)                     # image that will be deleted
    of.opaque_resource(kept)                     # survives
    bpy.testing.set_window(None)
    of.opaque_resource(kept)                     # owner 0 is always live
    entries = dict(of._cache)

    bpy.testing.close_window(other)
    bpy.data.images.remove(gone)
    of.prune()

    survivors = [(main.as_pointer(), kept.session_uid, 2, 2), (0, kept.session_uid, 2, 2)]
    assert list(of._cache) == survivors
    assert sorted(map(id, disposed)) == sorted(id(off) for key, off in entries.items()
                                               if key not in survivors)


def fake_entries(image, sizes, owner=0):
    entries = []
    for i, (w, h) in enumerate(sizes):
        off = FakeCopy(w, h)
        of._cache[(owner, image.session_uid, w, h + 100000 * i)] = off
        entries.append(off)
    return entries


@pytest.mark.parametrize("sizes, survivors", [
    ([(2048, 2048)], [0]),                      # exactly 64 MiB fits
    ([(2048, 2049)], []),                       # 64 MiB + 32 KiB: disposed, nothing left
    ([(1, 1)] * 129, list(range(1, 129))),      # one too many: the least recently used goes
    ([(1024, 1024)] * 5, [1, 2, 3, 4]),         # 80 MiB: the oldest 16 MiB goes
    ([(1024, 2048), (1, 1), (1024, 1024), (1024, 1024)], [1, 2, 3]),
])
def test_prune_trims_to_budget_and_count(disposed, sizes, survivors):
    image, _ = new_image("big", 1, 1)
    entries = fake_entries(image, sizes)
    of.prune()
    assert list(of._cache.values()) == [entries[i] for i in survivors]
    assert disposed == [off for i, off in enumerate(entries) if i not in survivors]
    assert all(off.freed == (i not in survivors) for i, off in enumerate(entries))


def test_prune_disposes_least_recently_used_first(disposed):
    a, _ = new_image("A", 2, 2)
    b, _ = new_image("B", 2, 2)
    of.opaque_resource(a)
    of.opaque_resource(b)
    of.opaque_resource(a)
    copies = {key[1]: off for key, off in of._cache.items()}
    budget = fake_entries(a, [(2048, 2048)])[0]
    of.prune()
    assert disposed == [copies[b.session_uid], copies[a.session_uid]]
    assert list(of._cache.values()) == [budget]


def test_clear_frees_everything_and_forgets_the_program(made):
    image, pixels = new_image("c", 3, 3)
    texture = of.opaque_resource(image)
    program = of._shader
    assert program is not None and of._batch is not None
    of.clear()
    assert (dict(of._cache), of._shader, of._batch) == ({}, None, None)
    assert made[0].frees == 1

    again = of.opaque_resource(image)
    assert again is not texture and of._shader is not program and len(made) == 2
    np.testing.assert_allclose(read_copy(image), opaque(pixels), atol=ATOL)


def test_clear_leaves_its_program_unbound():
    """The copy program stays bound after a copy; dropping it bound would
    leave the host a freed shader to bind next."""
    image, _ = new_image("c", 3, 3)
    of.opaque_resource(image)
    of.clear()
    assert gpu.testing.freed_while_bound() == 0


def test_clear_ignores_only_freed_buffer_errors():
    image, _ = new_image("c", 1, 1)
    tolerated = [FakeCopy(1, 1, ReferenceError("gone")), FakeCopy(1, 1, RuntimeError("gone"))]
    for i, off in enumerate(tolerated):
        of._cache[(0, image.session_uid, 1, i)] = off
    of.clear()
    assert len(of._cache) == 0

    of.opaque_resource(image)
    program = of._shader
    of._cache[(0, -1, 1, 1)] = FakeCopy(1, 1, ValueError("bad"))
    with pytest.raises(ValueError):
        of.clear()
    assert len(of._cache) == 2 and of._shader is program
    del of._cache[(0, -1, 1, 1)]


# -- previews -----------------------------------------------------------------------


@pytest.mark.parametrize("size, limit, expected", [
    ((4000, 1000), 512, (512, 128)),
    ((100, 50), 512, (100, 50)),        # never scaled up
    ((1024, 5), 512, (512, 2)),         # 2.5 rounds to even
    ((1024, 7), 512, (512, 4)),         # 3.5 rounds to even
    ((1, 5000), 512, (1, 512)),
    ((300, 200), 0, (1, 1)),
    ((300, 200), -7, (1, 1)),
    ((5, 5), 2.5, (2, 2)),
    ((3, 1), 1, (1, 1)),                # a side below one pixel keeps one
    ((30, 20), float("inf"), (30, 20)),
])
def test_preview_size(size, limit, expected):
    flat = types.SimpleNamespace(name="flat", size=size, session_uid=1)
    textures.set_solid("flat", (0.1, -0.2, 3.0, 0.0))
    preview = of.preview_pixels(flat, limit)
    assert preview.shape == (expected[1], expected[0], 4) and preview.dtype == np.float32
    np.testing.assert_allclose(preview, np.broadcast_to(np.float32([0.1, -0.2, 3.0, 1.0]),
                                                        preview.shape), atol=ATOL)


def test_preview_samples_each_pixel_centre():
    image = bpy.data.images.new("blocks", 8, 4, float_buffer=True)
    rng = np.random.default_rng(2)
    blocks = rng.uniform(0, 1, (2, 4, 4)).astype(np.float32)
    pixels = np.repeat(np.repeat(blocks, 2, axis=0), 2, axis=1)   # constant 2 x 2 blocks
    pixels[..., 3] = rng.uniform(0, 1, (4, 8))
    image.pixels.foreach_set(pixels.ravel())
    preview = of.preview_pixels(image, limit=4)
    np.testing.assert_allclose(preview, opaque(blocks), atol=ATOL)
    assert len(of._cache) == 0           # previews are not cached


@pytest.mark.parametrize("fail", [False, True])
def test_preview_restores_blend_and_frees_its_buffer(monkeypatch, made, fail):
    image, _ = new_image("p", 6, 4)
    if fail:
        def broken(*args):
            raise RuntimeError("pass failed")
        monkeypatch.setattr(effects, "pass_draw", broken)
    gpu.state.blend_set("ADDITIVE")
    gpu.state.depth_test_set("LESS")
    if fail:
        with pytest.raises(RuntimeError, match="pass failed"):
            of.preview_pixels(image, 3)
    else:
        assert of.preview_pixels(image, 3).shape == (2, 3, 4)
    assert (gpu.state.blend_get(), gpu.state.depth_test_get()) == ("ADDITIVE", "LESS")
    assert [off.frees for off in made] == [1]


# Images without pixels report a zero side: no copy, no preview, no GPU object.
@pytest.mark.parametrize("size", [None, (0, 7), (9, 0)])
def test_zero_sided_image_gives_none(made, size):
    if size is None:
        image = bpy.testing.add_image("missing file")
    else:
        image = types.SimpleNamespace(name="void", size=size, session_uid=5)
    assert of.opaque_resource(image) is None
    assert of.preview_pixels(image) is None
    assert len(of._cache) == 0 and made == []


@pytest.mark.parametrize("size, error, message", [
    ((4.5, 4), TypeError, "The image width must be a whole number, not float"),
    ((4, None), TypeError, "The image height must be a whole number, not NoneType"),
    ((-3, 4), ValueError, "The image width must be a whole number from 0 to 1048576, not -3"),
    ((2 ** 64 + 4, 4), ValueError, "The image width must be a whole number from 0 to 1048576, not 1844"),
    ((4, 2 ** 63), ValueError, "The image height must be a whole number from 0 to 1048576, not 9223"),
])
def test_size_that_is_no_image_size_is_refused(made, size, error, message):
    image = types.SimpleNamespace(name="odd", size=size, session_uid=6)
    for call in (of.opaque_resource, of.preview_pixels):
        with pytest.raises(error, match=re.escape(message)):
            call(image)
    assert len(of._cache) == 0 and made == []


@pytest.mark.parametrize("limit, error", [
    ("512", TypeError), (None, TypeError), ([512], TypeError), (2 ** 1100, OverflowError),
])
def test_preview_limit_that_is_no_number_is_refused(made, limit, error):
    flat = types.SimpleNamespace(name="flat", size=(40, 20), session_uid=1)
    textures.set_solid("flat", (0.1, 0.2, 0.3, 1.0))
    with pytest.raises(error):
        of.preview_pixels(flat, limit)
    assert made == []


@pytest.mark.parametrize("size, limit, expected", [
    ((1048576, 3), 1e300, (1048576, 3)),           # the largest side, never scaled up
    ((1048576, 1048576), 3, (3, 3)),
    ((5, 4), float("nan"), (5, 4)),                # a NaN limit leaves the size
    ((5, 4), float("-inf"), (1, 1)),
    ((5, 4), True, (1, 1)),
])
def test_preview_size_at_the_edges(monkeypatch, size, limit, expected):
    # The preview's own offscreen and pass are stood in for: only the size matters.
    made = []

    def offscreen_of(w, h, format):
        made.append((w, h))
        raise RuntimeError("no buffer needed")

    monkeypatch.setattr(gpu.types, "GPUOffScreen", offscreen_of)
    flat = types.SimpleNamespace(name="flat", size=size, session_uid=1)
    with pytest.raises(RuntimeError, match="no buffer needed"):
        of.preview_pixels(flat, limit)
    assert made == [expected]


# -- the pass runner the previews draw through -----------------------------------------


def test_pass_draw_declares_samplers_and_typed_uniforms():
    from quillmere2.gpu.textures import texture_from_np

    target = gpu.types.GPUOffScreen(3, 2, format="RGBA32F")
    tint = texture_from_np(np.full((1, 1, 4), 0.5, np.float32))
    source = ("void main() {\n"
              "  FragColor = vec4(uv, float(count) * scale.y, texture(tint, uv).a + float(corner.y));\n"
              "}\n")
    effects.pass_draw("test_uniforms", target, source, {"tint": tint},
                      {"count": "INT", "scale": "VEC2", "corner": "IVEC2"},
                      {"count": 3, "scale": (0.0, 0.25), "corner": (1, 2)})
    out = offscreen.read_offscreen(target, 3, 2)
    u = (np.arange(3) + 0.5) / 3
    v = (np.arange(2) + 0.5) / 2
    expected = np.empty((2, 3, 4), np.float32)
    expected[..., 0] = u[None, :]
    expected[..., 1] = v[:, None]
    expected[..., 2] = 0.75
    expected[..., 3] = 2.5
    np.testing.assert_allclose(out, expected, atol=ATOL)
    target.free()


# -- a module object that is gone -----------------------------------------------------


def test_functions_outlive_their_module_object():
    # An add-on reload takes the module out of sys.modules while callers still
    # hold its functions; they must keep working on the module's own state.
    from hostile import harness

    out = harness.in_child("""
        import gc, types
        import quillmere2.gpu as package
        from quillmere2.gpu import opaque_feed as of
        calls = (of.opaque_resource, of.prune, of.clear)
        del sys.modules["quillmere2.gpu.opaque_feed"], package.opaque_feed, of
        gc.collect()
        junk = [types.SimpleNamespace(a=i) for i in range(20000)] + [{"k": i} for i in range(20000)]
        image = bpy.data.images.new("src", 4, 4, float_buffer=True)
        for _ in range(2):
            texture = calls[0](image)
            calls[1]()
            calls[2]()
        print("copied", texture.width, texture.height)
    """)
    assert "copied 4 4" in out
