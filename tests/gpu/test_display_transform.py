"""Display conversion through OpenColorIO display views: access to the current
configuration, the CPU conversion, the per-window GPU programs and `convert`
with its GPU attempt and CPU fallback.

Every test runs against a small configuration made in memory, whose lookup
tables are files written into a temporary folder:

* display "sRGB": "Standard" (the sRGB curve, no tables), "Curve" (a 1D table),
  "Cube" (a 3D table), "Both" (a 3D table, the sRGB curve and a 1D table) and
  "Dynamic" (an exposure with a dynamic property, GPU uniforms);
* display "Snap": a "Standard" view that is a plain offset, so that the inverse
  lands just outside [0, 1] by known amounts;
* display "Lut": "Standard" is the 1D table, whose inverse OpenColorIO bakes
  into a 2D table, and "Cube";
* display "Bare": only "Curve", no "Standard".
"""
import sys
import threading

import bpy
import gpu
import numpy as np
import pytest

from quillmere2.core import gpu_lockout
from quillmere2.gpu import display_transform as dt
from quillmere2.gpu import offscreen

ocio = pytest.importorskip("PyOpenColorIO")
from colour_config import CPU_APPROXIMATION  # noqa: E402

CURVE_SIZE = 32
CUBE_EDGE = 5
# Offsets of the "Snap" display's Standard view: its inverse moves colour that
# the clamp put on 0 or 1 by these amounts, per channel.
SNAP_OFFSETS = (5e-5, -5e-5, -3e-4)

CONFIG = """ocio_profile_version: 2
search_path: "{folder}"
roles:
  scene_linear: linear
  default: linear
displays:
  sRGB:
    - !<View> {{name: Standard, colorspace: srgb_display}}
    - !<View> {{name: Curve, colorspace: curve_display}}
    - !<View> {{name: Cube, colorspace: cube_display}}
    - !<View> {{name: Both, colorspace: both_display}}
  Snap:
    - !<View> {{name: Standard, colorspace: snap_display}}
  Lut:
    - !<View> {{name: Standard, colorspace: curve_display}}
    - !<View> {{name: Cube, colorspace: cube_display}}
  Bare:
    - !<View> {{name: Curve, colorspace: curve_display}}
colorspaces:
  - !<ColorSpace>
    name: linear
  - !<ColorSpace>
    name: srgb_display
    from_scene_reference: !<ExponentWithLinearTransform> {{gamma: 2.4, offset: 0.055, direction: inverse}}
  - !<ColorSpace>
    name: curve_display
    from_scene_reference: !<FileTransform> {{src: curve.spi1d, interpolation: linear}}
  - !<ColorSpace>
    name: cube_display
    from_scene_reference: !<FileTransform> {{src: look.cube, interpolation: linear}}
  - !<ColorSpace>
    name: both_display
    from_scene_reference: !<GroupTransform>
      children:
        - !<FileTransform> {{src: look.cube, interpolation: linear}}
        - !<ExponentWithLinearTransform> {{gamma: 2.4, offset: 0.055, direction: inverse}}
        - !<FileTransform> {{src: curve.spi1d, interpolation: linear}}
  - !<ColorSpace>
    name: snap_display
    from_scene_reference: !<MatrixTransform> {{offset: [{snap}, 0]}}
"""


def srgb_encode(x):
    x = np.asarray(x, np.float64)
    return np.where(x <= 0.0031308, 12.92 * x, 1.055 * np.abs(x) ** (1 / 2.4) - 0.055)


@pytest.fixture(scope="module")
def lut_folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("ocio_luts")
    lines = ["Version 1", "From 0.0 1.0", f"Length {CURVE_SIZE}", "Components 1", "{"]
    lines += [f"  {(i / (CURVE_SIZE - 1)) ** 0.5:.7f}" for i in range(CURVE_SIZE)]
    (folder / "curve.spi1d").write_text("\n".join(lines + ["}", ""]))
    rows = [f"LUT_3D_SIZE {CUBE_EDGE}"]
    step = 1.0 / (CUBE_EDGE - 1)
    for b in range(CUBE_EDGE):
        for g in range(CUBE_EDGE):
            for r in range(CUBE_EDGE):
                # A colour-mixing table, so that a swapped axis shows.
                rows.append(f"{(r * step) ** 0.8:.6f} {0.7 * g * step + 0.3 * r * step:.6f} "
                            f"{(b * step) ** 1.3:.6f}")
    (folder / "look.cube").write_text("\n".join(rows) + "\n")
    return folder


def make_config(folder, description=""):
    text = CONFIG.format(folder=folder, snap=", ".join(str(v) for v in SNAP_OFFSETS))
    config = ocio.Config.CreateFromStream(text)
    config.setDescription(description)
    dynamic = ocio.ColorSpace(name="dynamic_display")
    dynamic.setTransform(ocio.ExposureContrastTransform(exposure=0.5, dynamicExposure=True),
                         ocio.COLORSPACE_DIR_FROM_REFERENCE)
    config.addColorSpace(dynamic)
    config.addDisplayView("sRGB", "Dynamic", "dynamic_display")
    return config


@pytest.fixture(autouse=True)
def config(lut_folder):
    previous = ocio.GetCurrentConfig()
    current = make_config(lut_folder)
    ocio.SetCurrentConfig(current)
    dt.clear()
    yield ocio.GetCurrentConfig()
    dt.clear()
    ocio.SetCurrentConfig(previous)


def pixel_grid():
    """Colours across and beyond the display range, with alphas that no
    conversion may touch (also outside [0, 1])."""
    values = np.array([-0.5, -1e-3, 0.0, 0.002, 0.05, 0.18, 0.5, 0.8, 1.0, 1.2, 4.0], np.float32)
    r, g, b = np.meshgrid(values, values[::2], values[1::3], indexing="ij")
    rgb = np.stack([r.ravel(), g.ravel(), b.ravel()], axis=-1)
    alpha = np.resize(np.array([0.0, 0.25, 1.0, 1.5, -0.25], np.float32), len(rgb))
    pixels = np.concatenate([rgb, alpha[:, None]], axis=-1)
    return pixels.reshape(6, -1, 4)


def reference(pixels, forward, inverse):
    """The CPU rule written out with NumPy, on the same processors."""
    out = np.array(pixels, dtype=np.float32)
    rgb = np.ascontiguousarray(out[..., :3])
    desc = ocio.PackedImageDesc(rgb, rgb.shape[1], rgb.shape[0], 3)
    forward.getDefaultCPUProcessor().apply(desc)
    np.clip(rgb, 0.0, 1.0, out=rgb)
    inverse.getDefaultCPUProcessor().apply(desc)
    rgb[(rgb < 0.0) & (rgb > -0.0001)] = 0.0
    rgb[(rgb > 1.0) & (rgb < 1.0001)] = 1.0
    out[..., :3] = rgb
    return out


# -- configuration and processors ---------------------------------------------

def test_configuration_views_and_linear_space(config):
    module, current, display = dt.configuration()
    assert module is ocio
    assert current.getCacheID() == config.getCacheID()
    assert display == "sRGB"
    assert dt.views() == ("Standard", "Curve", "Cube", "Both", "Dynamic")
    assert dt.linear_space() == "linear"


def test_linear_space_asks_the_role(monkeypatch, config):
    class Newer:
        """A configuration of a release that answers roles directly."""

        def getRoleColorSpace(self, role):
            return f"space of {role}"

        def __getattr__(self, name):
            return getattr(config, name)

    monkeypatch.setattr(ocio, "GetCurrentConfig", Newer)
    assert dt.linear_space() == "space of scene_linear"
    monkeypatch.undo()
    # The raw configuration has no roles: the name is empty, unchecked.
    ocio.SetCurrentConfig(ocio.Config.CreateRaw())
    assert dt.linear_space() == ""


def test_without_opencolorio(monkeypatch):
    monkeypatch.setitem(sys.modules, "PyOpenColorIO", None)
    assert dt.views() == ()
    for call in (dt.configuration, dt.linear_space, lambda: dt._processors("Standard", ""),
                 lambda: dt._cpu(np.zeros((1, 1, 4), np.float32), None, None),
                 lambda: dt.convert(np.zeros((1, 1, 4), np.float32), "Standard")):
        with pytest.raises(ImportError):
            call()
    # The pass-through view needs no colour library.
    pixels, display, backend = dt.convert(np.array([[[1, 2, 3, 4]]], np.int32), dt.NONE)
    assert (display, backend) == ("", "COPY")
    assert pixels.dtype == np.float32 and pixels.tolist() == [[[1.0, 2.0, 3.0, 4.0]]]


@pytest.mark.parametrize("error, swallowed", [
    (RuntimeError("no configuration"), True),
    # OpenColorIO's own error class, which is not a RuntimeError in every release.
    (ocio.Exception("unreadable configuration"), True),
    (KeyError("not a colour library error"), False),
])
def test_views_hides_only_colour_library_errors(monkeypatch, error, swallowed):
    def broken():
        raise error

    monkeypatch.setattr(ocio, "GetCurrentConfig", broken)
    if swallowed:
        assert dt.views() == ()
    else:
        with pytest.raises(KeyError):
            dt.views()
    with pytest.raises(type(error)):
        dt.configuration()
    with pytest.raises(type(error)):
        dt.linear_space()


@pytest.mark.parametrize("display, used", [("", "sRGB"), (None, "sRGB"), ("Snap", "Snap")])
def test_processors_pair_and_display(display, used):
    module, _, chosen, forward, inverse = dt._processors("Standard", display)
    assert module is ocio and chosen == used
    if used == "sRGB":
        # The chosen view encodes, the inverse "Standard" view decodes.
        x = [0.2, 0.5, 0.9]
        encoded = forward.getDefaultCPUProcessor().applyRGB(x)
        assert np.allclose(encoded, srgb_encode(x), atol=1e-5)
        assert np.allclose(inverse.getDefaultCPUProcessor().applyRGB(encoded), x, atol=1e-5)


@pytest.mark.parametrize("view, display, message", [
    ("curve", "", "View transform is unavailable in this OCIO configuration: curve"),
    ("Missing view", "", "View transform is unavailable in this OCIO configuration: Missing view"),
    ("Curve", "Bare", "This OCIO display needs a Standard view for cached image conversion"),
    # Neither the view nor "Standard": the view is reported.
    ("Cube", "Bare", "View transform is unavailable in this OCIO configuration: Cube"),
])
def test_processors_reject_unusable_views(view, display, message):
    with pytest.raises(ValueError) as caught:
        dt._processors(view, display)
    assert str(caught.value) == message


# -- CPU conversion -------------------------------------------------------------

@pytest.mark.parametrize("view", ["Standard", "Curve", "Cube", "Both"])
def test_cpu_matches_the_written_out_rule(view):
    _, _, _, forward, inverse = dt._processors(view, "")
    pixels = pixel_grid()
    before = pixels.copy()
    out = dt._cpu(pixels, forward, inverse)
    assert out.dtype == np.float32 and out.shape == pixels.shape and out.flags.c_contiguous
    np.testing.assert_array_equal(out, reference(pixels, forward, inverse))
    np.testing.assert_array_equal(out[..., 3], pixels[..., 3])
    np.testing.assert_array_equal(pixels, before)
    assert not np.shares_memory(out, pixels)


@pytest.mark.parametrize("make", [
    lambda p: p.astype(np.float64),
    lambda p: np.round(p * 4).astype(np.int16),
    lambda p: np.asfortranarray(p),
    lambda p: p[:, ::-1],
    lambda p: np.ascontiguousarray(p[..., :3]),
    lambda p: np.concatenate([p, p[..., :1] * 3], axis=-1),
    lambda p: p.tolist(),
], ids=["float64", "int16", "fortran", "reversed", "rgb", "five-channel", "list"])
def test_cpu_takes_any_numeric_layout(make):
    _, _, _, forward, inverse = dt._processors("Curve", "")
    pixels = make(pixel_grid())
    as_float = np.array(pixels, dtype=np.float32)
    out = dt._cpu(pixels, forward, inverse)
    assert out.dtype == np.float32 and out.shape == as_float.shape
    np.testing.assert_array_equal(out, reference(as_float, forward, inverse))


def constant(config, values):
    """A processor whose every output colour is `values` (scale 0, offset)."""
    return config.getProcessor(ocio.MatrixTransform(matrix=[0.0] * 16, offset=list(values) + [0.0]))


@pytest.mark.parametrize("values, expected", [
    # strictly inside (-1e-4, 0) snaps to 0; -1e-4 and below stay
    ((-5e-5, -1e-4, -2e-4), (0.0, -1e-4, -2e-4)),
    # strictly inside (1, 1.0001) snaps to 1; 1.0001 and above stay
    ((1.00005, 1.0001, 1.0003), (1.0, 1.0001, 1.0003)),
    ((0.0, 1.0, 0.5), (0.0, 1.0, 0.5)),
])
def test_cpu_snaps_round_off_onto_the_bounds(config, values, expected):
    identity = config.getProcessor(ocio.MatrixTransform())
    pixels = np.full((2, 3, 4), 0.5, np.float32)
    out = dt._cpu(pixels, identity, constant(config, values))
    np.testing.assert_array_equal(out[..., :3], np.broadcast_to(np.float32(expected), (2, 3, 3)))
    np.testing.assert_array_equal(out[..., 3], pixels[..., 3])


def test_cpu_clamps_display_values_between_the_processors(config):
    double = config.getProcessor(ocio.MatrixTransform(matrix=[2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0,
                                                             0, 0, 0, 1]))
    identity = config.getProcessor(ocio.MatrixTransform())
    pixels = np.array([[[-0.3, 0.25, 0.7, 0.5], [np.inf, 0.5, -np.inf, 2.0]]], np.float32)
    out = dt._cpu(pixels, double, identity)
    np.testing.assert_array_equal(out, [[[0.0, 0.5, 1.0, 0.5], [1.0, 1.0, 0.0, 2.0]]])


@pytest.mark.parametrize("shape", [(4, 4), (4, 4, 2), (2, 2, 2, 4), (8,), ()])
def test_cpu_refuses_arrays_the_description_cannot_match(shape):
    # Checked before the colour library sees the buffer: the processors given
    # here would fail on first use.
    with pytest.raises(ValueError, match="Display conversion needs pixels of shape"):
        dt._cpu(np.zeros(shape, np.float32), None, None)


# -- GPU programs ---------------------------------------------------------------

# OpenColorIO releases without `setAllowTexture1D` sample small 1D tables as 1D
# textures; with it, every table comes as a 2D texture.
ONE_D = "FLOAT_2D" if hasattr(ocio.GpuShaderDesc, "setAllowTexture1D") else "FLOAT_1D"
# Agreement of OpenColorIO's GPU shaders with its CPU processors (lookup tables
# sampled by the GPU's filtering, inverse tables baked into textures), plus
# what the library's default CPU processor approximates.
GPU_TOLERANCE = 1e-5 + CPU_APPROXIMATION


@pytest.fixture
def builds(monkeypatch):
    """The create-infos of the shaders built, each with the samplers it declared."""
    made = []
    create = gpu.shader.create_from_info

    class Recording(gpu.types.GPUShaderCreateInfo):
        def __init__(self):
            super().__init__()
            self.samplers = []

        def sampler(self, slot, type, name):
            self.samplers.append((slot, type, name))
            super().sampler(slot, type, name)

    def recording_create(info):
        made.append(info)
        return create(info)

    monkeypatch.setattr(gpu.types, "GPUShaderCreateInfo", Recording)
    monkeypatch.setattr(gpu.shader, "create_from_info", recording_create)
    return made


def program_for(view, display="sRGB", label=None):
    module, config, used, forward, inverse = dt._processors(view, display)
    return dt._program(module, config, used, view if label is None else label, forward, inverse)


def test_program_is_kept_per_key_and_a_hit_builds_nothing(builds, config):
    first = program_for("Curve")
    assert dt._program(ocio, ocio.GetCurrentConfig(), "sRGB", "Curve",
                       *dt._processors("Curve", "")[3:]) is first
    assert len(builds) == 1
    key = (bpy.context.window.as_pointer(), config.getCacheID(), "sRGB", "Curve")
    assert list(dt._programs) == [key] and dt._programs[key] is first


def test_programs_are_an_lru_of_eight(builds):
    for i in range(8):
        program_for("Standard", label=f"view {i}")
    kept = program_for("Standard", label="view 0")     # a hit: newest again
    program_for("Standard", label="view 8")            # evicts "view 1"
    assert [key[3] for key in dt._programs] == [f"view {i}" for i in (2, 3, 4, 5, 6, 7, 0, 8)]
    assert len(builds) == 9
    program_for("Standard", label="view 1")            # rebuilt; evicts "view 2"
    assert len(builds) == 10 and "view 2" not in [key[3] for key in dt._programs]
    assert program_for("Standard", label="view 0") is kept


def test_programs_of_other_windows_and_configurations_are_separate(builds, lut_folder):
    here = program_for("Cube")
    other = bpy.testing.open_window(make_current=True)
    there = program_for("Cube")
    bpy.testing.set_window(None)
    windowless = program_for("Cube")
    ocio.SetCurrentConfig(make_config(lut_folder, description="another configuration"))
    elsewhere = program_for("Cube")
    assert len({id(here), id(there), id(windowless), id(elsewhere)}) == 4
    owners = [key[0] for key in dt._programs]
    assert owners[1:3] == [other.as_pointer(), 0]
    assert len({key[1] for key in dt._programs}) == 2


@pytest.mark.parametrize("drop", ["clear", "eviction"])
def test_a_dropped_program_is_not_left_bound(drop):
    """A program bound by the last draw and then dropped would leave the host
    a freed shader to bind next (Blender 5 crashes there)."""
    program_for("Standard", label="view 0")[0].bind()
    if drop == "clear":
        dt.clear()
    else:
        for i in range(1, 9):
            program_for("Standard", label=f"view {i}")     # the ninth evicts "view 0"
        assert "view 0" not in [key[3] for key in dt._programs]
    assert gpu.testing.freed_while_bound() == 0


def test_clear_drops_programs_and_their_gpu_objects():
    before = {kind: gpu.testing.live_objects(kind) for kind in ("GPUShader", "GPUBatch", "GPUTexture")}
    program_for("Both")
    assert gpu.testing.live_objects("GPUTexture") == before["GPUTexture"] + 2
    dt.clear()
    assert len(dt._programs) == 0
    assert {kind: gpu.testing.live_objects(kind) for kind in before} == before


@pytest.mark.parametrize("view, display, tables", [
    ("Standard", "sRGB", []),
    # forward tables: the 1D (2D list) before the 3D, whatever the transform order
    ("Both", "sRGB", [(ONE_D, "qm_selected_view_lut1d_1Sampler", (CURVE_SIZE, 1, 0)),
                      ("FLOAT_3D", "qm_selected_view_lut3d_0Sampler", (CUBE_EDGE,) * 3)]),
    # the forward processor's tables before the inverse processor's
    ("Cube", "Lut", [("FLOAT_3D", "qm_selected_view_lut3d_0Sampler", (CUBE_EDGE,) * 3),
                     ("FLOAT_2D", "qm_normal_linear_lut1d_0Sampler", None)]),
])
def test_program_declares_one_sampler_per_table(builds, view, display, tables):
    shader, batch, textures = program_for(view, display)
    (info,) = builds
    assert info.samplers == [(0, "FLOAT_2D", "source")] + [
        (slot, kind, name) for slot, (kind, name, _) in enumerate(tables, start=1)]
    assert [name for name, _ in textures] == [name for _, name, _ in tables]
    for (name, texture), (_, _, size) in zip(textures, tables):
        assert texture.format == "RGBA32F"
        if size is not None:
            assert (texture.width, texture.height, texture.depth) == size


def test_program_tables_hold_the_library_values():
    _, _, textures = program_for("Both")
    forward = dt._processors("Both", "")[3]
    desc = ocio.GpuShaderDesc.CreateShaderDesc(language=ocio.GPU_LANGUAGE_GLSL_4_0,
                                               functionName="f", resourcePrefix="f_")
    forward.getDefaultGPUProcessor().extractGpuShaderInfo(desc)
    (curve,) = desc.getTextures()
    (cube,) = desc.get3DTextures()
    line = np.array(textures[0][1].read().to_list(), np.float32).reshape(-1, 4)
    np.testing.assert_array_equal(line[:, :3], np.repeat(curve.getValues()[:, None], 3, axis=1))
    np.testing.assert_array_equal(line[:, 3], 1.0)
    volume = np.array(textures[1][1].read().to_list(), np.float32).reshape(-1, 4)
    np.testing.assert_array_equal(volume[:, :3], cube.getValues().reshape(-1, 3))
    np.testing.assert_array_equal(volume[:, 3], 1.0)


class Table:
    """A lookup-table entry as a shader description lists it."""

    def __init__(self, values, channel="RED", interpolation="LINEAR", width=0, height=1, edge=0):
        self._values = np.asarray(values, np.float32)
        self.channel = f"TextureType.TEXTURE_{channel}_CHANNEL"
        self.interpolation = f"Interpolation.INTERP_{interpolation}"
        self.width, self.height, self.edgeLen = width, height, edge

    def getValues(self):
        return self._values


@pytest.fixture
def made_textures(monkeypatch):
    """(size argument, texture) of every texture made, and the filter each got."""
    made = []

    class Recording(gpu.types.GPUTexture):
        def __init__(self, size, *args, **kwargs):
            super().__init__(size, *args, **kwargs)
            self.size = size
            self.filters = []
            made.append(self)

        def filter_mode(self, use_filter):
            self.filters.append(use_filter)
            super().filter_mode(use_filter)

    monkeypatch.setattr(gpu.types, "GPUTexture", Recording)
    return made


@pytest.mark.parametrize("table, dimensions, size, texels", [
    (Table([0.25, 0.5, 0.75, 1.0, 0.0, 2.0], width=3, height=2), 2, (3, 2),
     [[v, v, v, 1.0] for v in (0.25, 0.5, 0.75, 1.0, 0.0, 2.0)]),
    (Table([0.1, 0.2, 0.3, 0.4, 0.5, 0.6], channel="RGB", width=2), 2, (2, 1),
     [[0.1, 0.2, 0.3, 1.0], [0.4, 0.5, 0.6, 1.0]]),
    # a table that the shader text samples as sampler1D
    (Table([0.5, 0.25], width=2), 1, 2, [[0.5, 0.5, 0.5, 1.0], [0.25, 0.25, 0.25, 1.0]]),
    # a 3D table is RGB whatever its channel says
    (Table(np.arange(24) / 24, channel="RED", edge=2), 3, (2, 2, 2),
     np.concatenate([(np.arange(24) / 24).reshape(8, 3), np.ones((8, 1))], axis=1)),
])
def test_texture_layout(made_textures, table, dimensions, size, texels):
    texture = dt._texture(table, dimensions)
    assert made_textures == [texture] and texture.size == size and texture.format == "RGBA32F"
    np.testing.assert_array_equal(np.array(texture.read().to_list(), np.float32).reshape(-1, 4),
                                  np.float32(texels))


@pytest.mark.parametrize("interpolation, linear", [("NEAREST", False), ("LINEAR", True),
                                                   ("TETRAHEDRAL", True), ("BEST", True)])
def test_texture_filter_follows_the_table(made_textures, interpolation, linear):
    texture = dt._texture(Table([0.0, 1.0], interpolation=interpolation, width=2), 2)
    assert texture.filters == [linear]


def test_dynamic_uniforms_refuse_the_gpu_and_cache_nothing(builds):
    with pytest.raises(RuntimeError, match="^Dynamic OCIO uniforms require the CPU conversion path$"):
        program_for("Dynamic")
    assert len(dt._programs) == 0 and builds == []


# -- conversion -----------------------------------------------------------------

def cpu_answer(pixels, view, display=""):
    _, _, _, forward, inverse = dt._processors(view, display)
    return dt._cpu(pixels, forward, inverse)


@pytest.mark.parametrize("view, display", [
    ("Standard", ""), ("Curve", ""), ("Cube", ""), ("Both", "sRGB"), ("Cube", "Lut"),
    ("Standard", "Lut"), ("Standard", "Snap"),
])
def test_gpu_agrees_with_cpu(capsys, view, display):
    pixels = pixel_grid()
    before = pixels.copy()
    out, used, backend = dt.convert(pixels, view, display)
    assert (used, backend) == (display or "sRGB", "GPU")
    assert out.dtype == np.float32 and out.shape == pixels.shape
    np.testing.assert_allclose(out, cpu_answer(pixels, view, display), rtol=0, atol=GPU_TOLERANCE)
    np.testing.assert_array_equal(out[..., 3], pixels[..., 3])
    np.testing.assert_array_equal(pixels, before)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("refuse", [False, True], ids=["GPU", "CPU"])
def test_standard_round_trip_only_clamps(refuse):
    # sRGB encoding keeps 0 and 1 and is monotonic, so going out and back
    # through it with the display range clamped clamps the working colour.
    pixels = pixel_grid()
    if refuse:
        with gpu_lockout.cpu_only():
            out, _, backend = dt.convert(pixels, "Standard")
    else:
        out, _, backend = dt.convert(pixels, "Standard")
    assert backend == ("CPU" if refuse else "GPU")
    expected = pixels.copy()
    expected[..., :3] = np.clip(pixels[..., :3], 0.0, 1.0)
    np.testing.assert_allclose(out, expected, rtol=0, atol=2e-6 + (CPU_APPROXIMATION if refuse else 0.0))


def test_gpu_snaps_like_the_cpu():
    # Through the "Snap" display's Standard view the colour comes back moved
    # by the view's offsets from where the clamp put it.
    pixels = np.array([[[-0.5, 2.0, 2.0, 0.25], [2.0, -0.5, -0.5, 1.0], [0.3, 0.6, 0.9, 0.5]]],
                      np.float32)
    expected = [[[0.0, 1.0, 1.0003, 0.25], [0.99995, 5e-5, 3e-4, 1.0], [0.3, 0.6, 0.9, 0.5]]]
    for backend in ("GPU", "CPU"):
        if backend == "GPU":
            out, _, answered = dt.convert(pixels, "Standard", "Snap")
        else:
            with gpu_lockout.cpu_only():
                out, _, answered = dt.convert(pixels, "Standard", "Snap")
        assert answered == backend
        np.testing.assert_allclose(out, expected, rtol=0, atol=2e-6)
        assert out[0, 0, 0] == 0.0 and out[0, 0, 1] == 1.0       # snapped exactly


def test_none_is_a_plain_copy(monkeypatch):
    monkeypatch.setitem(sys.modules, "PyOpenColorIO", None)
    gpu.testing.fail_context(True)
    pixels = pixel_grid()
    out, display, backend = dt.convert(pixels, "NONE", "Some display")
    assert (display, backend) == ("Some display", "COPY")
    np.testing.assert_array_equal(out, pixels)
    assert not np.shares_memory(out, pixels)


def test_unknown_view_fails_before_any_gpu_work(capsys):
    with pytest.raises(ValueError, match="unavailable in this OCIO configuration: Missing$"):
        dt.convert(pixel_grid(), "Missing")
    assert capsys.readouterr().out == "" and len(dt._programs) == 0


def render_job_running():
    bpy.testing.set_job_running("RENDER")
    return dt.convert(pixel_grid(), "Cube")


def rendering_flag_set():
    gpu_lockout.set_rendering(True)
    try:
        return dt.convert(pixel_grid(), "Cube")
    finally:
        gpu_lockout.set_rendering(False)


def inside_cpu_only():
    with gpu_lockout.cpu_only():
        return dt.convert(pixel_grid(), "Cube")


def on_worker_thread():
    answers = []
    worker = threading.Thread(target=lambda: answers.append(dt.convert(pixel_grid(), "Cube")))
    worker.start()
    worker.join()
    return answers[0]


@pytest.mark.parametrize("refused", [render_job_running, rendering_flag_set, inside_cpu_only,
                                     on_worker_thread])
def test_refused_gpu_converts_on_cpu_silently(capsys, refused):
    # Any GPU call would fail and print: none is made.
    gpu.testing.fail_context(True)
    out, display, backend = refused()
    assert (display, backend) == ("sRGB", "CPU")
    np.testing.assert_array_equal(out, cpu_answer(pixel_grid(), "Cube"))
    assert capsys.readouterr().out == "" and len(dt._programs) == 0


class GpuState:
    """Sets a drawing state unlike the conversion's, and reads it back.

    Viewport and scissor belong to the bound framebuffer, so the caller's come
    back with its framebuffer anyway; the last values set are checked too, so
    that a conversion leaves the box it found also where the host keeps one box
    for all framebuffers."""

    def __init__(self, monkeypatch):
        gpu.state.blend_set("ALPHA")
        gpu.state.depth_test_set("LESS")
        gpu.state.viewport_set(3, 4, 50, 60)
        gpu.state.scissor_set(5, 6, 7, 8)
        self.framebuffer = gpu.state.active_framebuffer_get()
        self.saved = self.read()
        self.last = {"viewport_set": self.saved[2], "scissor_set": self.saved[3]}
        for name in self.last:
            self._spy(monkeypatch, name)

    def _spy(self, monkeypatch, name):
        setter = getattr(gpu.state, name)

        def recording(*box):
            setter(*box)
            self.last[name] = tuple(box)
        monkeypatch.setattr(gpu.state, name, recording)

    @staticmethod
    def read():
        return (gpu.state.blend_get(), gpu.state.depth_test_get(), tuple(gpu.state.viewport_get()),
                tuple(gpu.state.scissor_get()))

    def assert_restored(self):
        assert self.read() == self.saved
        assert (self.last["viewport_set"], self.last["scissor_set"]) == self.saved[2:]
        assert gpu.state.active_framebuffer_get() is self.framebuffer


def idle_buffers(width, height):
    key = (offscreen.owner_key(), width, height)
    return list(offscreen._offscreen_pool.get(key, ()))


def fail_shader_build(monkeypatch):
    gpu.testing.fail_shader_builds(1)


def fail_batch(monkeypatch):
    gpu.testing.fail_batches(1)


def fail_upload(monkeypatch):
    import quillmere2.gpu.textures as textures

    def broken(arr):
        raise RuntimeError("upload failed")
    monkeypatch.setattr(textures, "texture_from_np", broken)


def fail_draw(monkeypatch):
    # A cached program whose batch cannot draw: the error leaves the bind block.
    shader, batch, textures = program_for("Cube")

    class Broken:
        def draw(self, shader):
            raise ValueError("draw failed")
    dt._programs[next(iter(dt._programs))] = (shader, Broken(), textures)


def fail_readback(monkeypatch):
    def broken(off, width, height):
        raise RuntimeError("readback failed")
    monkeypatch.setattr(offscreen, "read_offscreen", broken)


@pytest.mark.parametrize("arm, acquired, message", [
    (fail_shader_build, False, None),
    (fail_batch, False, None),
    (fail_upload, False, "upload failed"),
    (fail_draw, True, "draw failed"),
    (fail_readback, True, "readback failed"),
])
def test_gpu_failure_falls_back_to_cpu_and_restores_everything(capsys, monkeypatch, arm,
                                                               acquired, message):
    pixels = pixel_grid()
    height, width = pixels.shape[:2]
    arm(monkeypatch)
    state = GpuState(monkeypatch)
    out, display, backend = dt.convert(pixels, "Cube")
    assert (display, backend) == ("sRGB", "CPU")
    np.testing.assert_array_equal(out, cpu_answer(pixels, "Cube"))
    printed = capsys.readouterr().out
    assert printed.startswith("QuillMere: cached view uses CPU conversion: ")
    assert printed.count("\n") == 1 and printed.endswith("\n")
    if message:
        assert printed == f"QuillMere: cached view uses CPU conversion: {message}\n"
    state.assert_restored()
    assert len(idle_buffers(width, height)) == (1 if acquired else 0)


def test_fallback_line_is_printed_before_a_failing_clean_up(capsys, monkeypatch):
    # The GPU error is reported when it is caught; the clean-up runs after the
    # line, and its own error then propagates in place of the CPU answer.
    fail_upload(monkeypatch)

    def broken(*box):
        raise RuntimeError("viewport lost")
    monkeypatch.setattr(gpu.state, "viewport_set", broken)
    with pytest.raises(RuntimeError, match="^viewport lost$"):
        dt.convert(pixel_grid(), "Cube")
    assert capsys.readouterr().out == "QuillMere: cached view uses CPU conversion: upload failed\n"


def test_gpu_success_restores_state_and_returns_the_buffer(monkeypatch):
    pixels = pixel_grid()
    height, width = pixels.shape[:2]
    state = GpuState(monkeypatch)
    out, _, backend = dt.convert(pixels, "Curve")
    assert backend == "GPU"
    state.assert_restored()
    (pooled,) = idle_buffers(width, height)
    # The answer is the caller's own: writing it changes neither the input nor
    # the pooled buffer.
    converted = out.copy()
    out[...] = 7.0
    np.testing.assert_array_equal(offscreen.read_offscreen(pooled, width, height), converted)
    assert dt.convert(pixels, "Curve")[2] == "GPU"
    assert idle_buffers(width, height) == [pooled]


def test_dynamic_view_prints_on_every_call(capsys):
    line = ("QuillMere: cached view uses CPU conversion: "
            "Dynamic OCIO uniforms require the CPU conversion path\n")
    pixels = pixel_grid()
    for _ in range(2):
        out, _, backend = dt.convert(pixels, "Dynamic")
        assert backend == "CPU" and capsys.readouterr().out == line
    np.testing.assert_array_equal(out, cpu_answer(pixels, "Dynamic"))
    assert len(dt._programs) == 0


def test_interrupt_is_not_a_fallback(capsys, monkeypatch):
    def interrupted(off, width, height):
        raise KeyboardInterrupt

    monkeypatch.setattr(offscreen, "read_offscreen", interrupted)
    pixels = pixel_grid()
    state = GpuState(monkeypatch)
    with pytest.raises(KeyboardInterrupt):
        dt.convert(pixels, "Cube")
    assert capsys.readouterr().out == ""
    state.assert_restored()
    assert len(idle_buffers(*pixels.shape[1::-1])) == 1


def both_paths(pixels, view, display=""):
    """convert's answers with the GPU allowed and refused: (pixels, backend)
    each, or the exception each raised."""
    answers = []
    for refuse in (False, True):
        try:
            if refuse:
                with gpu_lockout.cpu_only():
                    out, _, backend = dt.convert(pixels, view, display)
            else:
                out, _, backend = dt.convert(pixels, view, display)
            answers.append((out, backend))
        except (TypeError, ValueError) as error:
            answers.append(error)
    return answers


@pytest.mark.parametrize("pixels", [
    np.float32(1.0), [[1.0, 2.0]], np.zeros((4, 4), np.float32), np.zeros((2, 3, 2), np.float32),
    np.zeros((2, 2, 2, 4), np.float32), np.zeros((2, 3, 4), np.complex64), np.zeros((2, 3, 4), "U2"), None,
], ids=["scalar", "list of two axes", "two axes", "two channels", "four axes", "complex", "text", "None"])
def test_both_paths_refuse_the_same_input_before_any_gpu_work(capsys, monkeypatch, pixels):
    state = GpuState(monkeypatch)
    gpu_error, cpu_error = both_paths(pixels, "Cube")
    assert type(gpu_error) is type(cpu_error) and str(gpu_error) == str(cpu_error)
    assert isinstance(gpu_error, ValueError if np.asarray(pixels).dtype.kind in "biuf" else TypeError)
    assert capsys.readouterr().out == ""
    state.assert_restored()


@pytest.mark.parametrize("shape", [(2, 3, 3), (2, 3, 5), (0, 3, 4), (3, 0, 4), (0, 0, 3)])
def test_shapes_the_gpu_pass_does_not_fit_are_converted_on_the_cpu(capsys, shape):
    pixels = np.resize(pixel_grid(), shape)
    (gpu_out, gpu_backend), (cpu_out, cpu_backend) = both_paths(pixels, "Curve")
    assert gpu_backend == cpu_backend == "CPU"
    assert gpu_out.shape == cpu_out.shape == shape and gpu_out.dtype == np.float32
    np.testing.assert_array_equal(gpu_out, cpu_out)
    if pixels.size:
        np.testing.assert_array_equal(gpu_out[..., 3:], pixels[..., 3:])
    assert capsys.readouterr().out == ""


def test_empty_pixels_need_no_colour_library_work():
    class Untouchable:
        def getDefaultCPUProcessor(self):
            raise AssertionError("no conversion of an empty array")

    for shape in ((0, 5, 4), (5, 0, 3)):
        out = dt._cpu(np.zeros(shape, np.float16), Untouchable(), Untouchable())
        assert out.shape == shape and out.dtype == np.float32


@pytest.mark.parametrize("view, display", [
    ("Standard", ""), ("Curve", ""), ("Cube", ""), ("Both", "sRGB"), ("Cube", "Lut"), ("Standard", "Snap"),
])
def test_non_finite_colour_follows_one_rule_on_both_paths(view, display):
    # NaN colour enters the view as 0; infinities are limited to the display
    # range in display encoding; alpha is kept as it is, NaN included.
    values = np.float32([np.nan, np.inf, -np.inf, 3.4e38, -3.4e38, 0.5])
    pixels = np.zeros((3, len(values), 4), np.float32)
    pixels[0, :, :3] = values[:, None]                   # grey
    pixels[1, :, 0] = values                             # one channel
    pixels[1, :, 1:3] = 0.25
    pixels[2, :, :3] = 0.5
    pixels[2, :, 3] = values                             # alpha
    (gpu_out, gpu_backend), (cpu_out, cpu_backend) = both_paths(pixels, view, display)
    assert (gpu_backend, cpu_backend) == ("GPU", "CPU")
    assert np.isfinite(gpu_out[..., :3]).all() and np.isfinite(cpu_out[..., :3]).all()
    np.testing.assert_allclose(gpu_out, cpu_out, rtol=0, atol=GPU_TOLERANCE)
    np.testing.assert_array_equal(gpu_out[..., 3], pixels[..., 3])
    np.testing.assert_array_equal(cpu_out[..., 3], pixels[..., 3])
    zero = pixels.copy()
    zero[:2, 0, :3] = np.where(np.isnan(zero[:2, 0, :3]), 0, zero[:2, 0, :3])
    np.testing.assert_array_equal(cpu_out[:2, 0], cpu_answer(zero, view, display)[:2, 0])   # NaN as 0


def test_nan_stays_in_its_own_pixel_on_the_gpu(monkeypatch):
    # Each pixel reads its own texel: a NaN neighbour must not leak into it,
    # whatever filter the host gives a new texture (here linear).
    from quillmere2.gpu import textures

    upload = textures.texture_from_np

    def linear(arr):
        texture = upload(arr)
        texture.filter_mode(True)
        return texture

    monkeypatch.setattr(textures, "texture_from_np", linear)
    pixels = np.full((4, 4, 4), 0.5, np.float32)
    pixels[1:3, 1:3, :3] = np.nan
    out, _, backend = dt.convert(pixels, "Standard")
    assert backend == "GPU"
    expected = np.full((4, 4, 4), 0.5, np.float32)
    expected[1:3, 1:3, :3] = 0.0
    np.testing.assert_allclose(out, expected, rtol=0, atol=2e-6)
