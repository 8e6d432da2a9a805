"""quillmere2.gpu.gpu_probe: the GPU self test. Its table is compared with
the same steps written out in NumPy over the same collaborators
(`probe_rendition`), exactly: both read the same GPU results. The table's
form (keys, order, types, rounding), which buffer the single dab is compared
with, the colour the overlay expectation divides, and the stroke buffers
being freed on every way out are checked on their own."""
import math
import os
import sys

import numpy as np
import pytest

import bpy
from hostile.harness import in_child
from quillmere2.cpu import blend
from quillmere2.gpu import gpu_probe, offscreen, stroke
from quillmere2.paint import brush_fallback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import probe_rendition  # noqa: E402

PLACES = dict({key: 5 for key in probe_rendition.KEYS[:22]}, alpha_over_empty=5, stroke_reference_error=5,
              stroke_ceiling_error=5, dab_reference_error=5, dab_at_half_radius=3, flank_at_half_radius=3,
              stroke_alpha_max=4, stroke_core_flat=4, stroke_opacity_error=5, stroke_at_50pct_rgb=4,
              expected_50pct_rgb=4)


@pytest.fixture(scope="module")
def table():
    bpy.testing.reset()
    return gpu_probe.self_test()


def test_module_binds_its_collaborators_in_order():
    from quillmere2.gpu import draw, textures
    names = [n for n in vars(gpu_probe) if not n.startswith("__")]
    assert names == ["np", "composite_over", "CPUStrokeBuffer", "LayerDraw", "composite_gpu", "read_offscreen",
                     "StrokeBuffer", "texture_from_np", "self_test"]
    assert (gpu_probe.np, gpu_probe.composite_over, gpu_probe.CPUStrokeBuffer, gpu_probe.LayerDraw,
            gpu_probe.composite_gpu, gpu_probe.read_offscreen, gpu_probe.StrokeBuffer,
            gpu_probe.texture_from_np) == (np, blend.composite_over, brush_fallback.CPUStrokeBuffer,
                                           draw.LayerDraw, draw.composite_gpu, offscreen.read_offscreen,
                                           stroke.StrokeBuffer, textures.texture_from_np)
    assert isinstance(gpu_probe.__quillmere_publisher__, str)


def test_the_table_has_its_keys_in_order_with_plain_rounded_values(table):
    assert type(table) is dict and list(table) == probe_rendition.KEYS and len(table) == 33
    for key, value in table.items():
        places = PLACES[key]
        if key == "stroke_core_flat":
            assert type(value) is tuple and len(value) == 2
        elif key.endswith("50pct_rgb"):
            assert type(value) is list and len(value) == 3
        else:
            value = [value]
        for number in value:
            assert type(number) is float and number == round(number, places), (key, number)


def test_the_table_is_the_steps_written_out(table):
    assert table == probe_rendition.rendition()


def test_the_stand_in_paths_agree(table):
    """On this host the GPU and CPU paths blend and stamp alike: every
    difference is below 1e-4 and the stroke stays within its colour's alpha."""
    differences = [v for k, v in table.items() if "@" in k or k.endswith("_error")]
    assert max(differences) < 1e-4 and table["stroke_ceiling_error"] == 0.0
    assert table["stroke_alpha_max"] == pytest.approx(0.5, abs=1e-4)
    assert table["stroke_core_flat"] == pytest.approx((0.5, 0.5), abs=1e-4)
    assert 0.0 < table["dab_at_half_radius"] < 1.0
    assert table["stroke_at_50pct_rgb"] == pytest.approx(table["expected_50pct_rgb"], abs=1e-4)


class Recorder:
    """Wraps a stroke buffer class: every buffer made, and the calls on it."""

    def __init__(self, cls, fail=None, fail_free=None):
        self.cls = cls
        self.made = []
        self.calls = []
        self.fail = fail or {}          # (call index of this kind, method) -> error
        self.fail_free = fail_free

    def __call__(self, w, h):
        if ("new", len([c for c in self.calls if c[1] == "new"])) in self.fail:
            self.calls.append((None, "new"))
            raise self.fail[("new", len([c for c in self.calls if c[1] == "new"]) - 1)]
        buffer = self.cls(w, h)
        self.made.append(buffer)
        self.calls.append((len(self.made) - 1, "new"))
        return Wrapped(self, len(self.made) - 1, buffer)


class Wrapped:
    def __init__(self, recorder, index, buffer):
        self._recorder, self._index, self._buffer = recorder, index, buffer

    def __getattr__(self, name):
        value = getattr(self._buffer, name)
        if not callable(value):
            return value

        def call(*args, **kwargs):
            recorder = self._recorder
            count = len([c for c in recorder.calls if c[1] == name])
            recorder.calls.append((self._index, name))
            error = recorder.fail.get((name, count))
            if error is not None:
                raise error
            if name == "free" and recorder.fail_free is not None and self._index == 0:
                value()
                raise recorder.fail_free
            return value(*args, **kwargs)
        return call


def test_the_single_dab_is_compared_with_a_cleared_cpu_buffer(monkeypatch):
    cpu = Recorder(brush_fallback.CPUStrokeBuffer)
    monkeypatch.setattr(gpu_probe, "CPUStrokeBuffer", cpu)
    gpu_probe.self_test()
    assert [name for _, name in cpu.calls] == ["new", "dabs", "dabs", "clear", "dabs", "free"]


def test_the_overlay_expectation_divides_only_above_the_threshold(monkeypatch):
    seen = []
    real = blend.composite_over

    def recording(out, rgb, alpha, mode):
        seen.append((np.array(rgb), np.array(alpha), mode))
        return real(out, rgb, alpha, mode)

    monkeypatch.setattr(gpu_probe, "composite_over", recording)
    table = gpu_probe.self_test()
    assert len(seen) == 24
    rgb, coverage, mode = seen[-1]
    assert mode == "NORMAL" and rgb.shape == (64, 64, 3) and coverage.shape == (64, 64)
    alpha = coverage / np.float32(0.5)
    assert np.isfinite(rgb).all()
    assert (rgb[alpha <= 1e-6] == 0).all() and (alpha <= 1e-6).any()
    # The stroke is red at alpha up to 0.5: straightened, its colour is red.
    assert np.allclose(rgb[alpha > 1e-3], (1.0, 0.0, 0.0), atol=1e-4)
    assert [m for _, _, m in seen[:22]] == [m for m in probe_rendition.MODES for _ in (1.0, 0.5)]
    assert table["stroke_opacity_error"] < 1e-4


FAILURES = [
    # (what fails, which buffers exist by then and must be freed)
    ("cpu buffer made", {"new": ("cpu", 0)}, ["gpu 0"]),
    ("first stamp", {"dabs": ("gpu", 0)}, ["gpu 0", "cpu 0"]),
    ("stroke read", {"read": 0}, ["gpu 0", "cpu 0"]),
    ("single buffer made", {"new": ("gpu", 1)}, ["gpu 0", "cpu 0"]),
    ("cpu cleared", {"clear": ("cpu", 0)}, ["gpu 1", "gpu 0", "cpu 0"]),
    ("single stamp", {"dabs": ("gpu", 2)}, ["gpu 1", "gpu 0", "cpu 0"]),
    ("single read", {"read": 1}, ["gpu 1", "gpu 0", "cpu 0"]),
    ("overlay composite", {"composite": 23}, ["gpu 1", "gpu 0", "cpu 0"]),
    ("overlay blend", {"blend": 23}, ["gpu 1", "gpu 0", "cpu 0"]),
]


@pytest.mark.parametrize("where, failing, freed", FAILURES, ids=[f[0] for f in FAILURES])
def test_every_stroke_buffer_is_freed_whatever_fails(monkeypatch, where, failing, freed):
    class Refused(Exception):
        pass

    gpu_fail, cpu_fail = {}, {}
    for method, target in failing.items():
        if method in ("new", "dabs", "clear"):
            kind, index = target
            (gpu_fail if kind == "gpu" else cpu_fail)[(method, index)] = Refused(where)
    gpu = Recorder(stroke.StrokeBuffer, gpu_fail)
    cpu = Recorder(brush_fallback.CPUStrokeBuffer, cpu_fail)
    monkeypatch.setattr(gpu_probe, "StrokeBuffer", gpu)
    monkeypatch.setattr(gpu_probe, "CPUStrokeBuffer", cpu)
    counts = {"read": 0, "composite": 0, "blend": 0}

    def counted(kind, function):
        def call(*args, **kwargs):
            index = counts[kind]
            counts[kind] += 1
            if failing.get(kind) == index:
                raise Refused(where)
            return function(*args, **kwargs)
        return call

    real_read = offscreen.read_offscreen
    monkeypatch.setattr(gpu_probe, "read_offscreen",
                        lambda off, w, h: (counted("read", real_read)(off, w, h)
                                           if any(off == b.front for b in gpu.made) else real_read(off, w, h)))
    monkeypatch.setattr(gpu_probe, "composite_gpu", counted("composite", gpu_probe.composite_gpu))
    monkeypatch.setattr(gpu_probe, "composite_over", counted("blend", gpu_probe.composite_over))

    with pytest.raises(Refused, match="^%s$" % where):
        gpu_probe.self_test()
    frees = ["%s %d" % (kind, index) for kind, recorder in (("gpu", gpu), ("cpu", cpu))
             for index, name in recorder.calls if name == "free"]
    order = [c for c in gpu.calls + cpu.calls if c[1] == "free"]
    assert sorted(frees) == sorted(freed) and len(order) == len(freed)
    for buffer in gpu.made:
        assert buffer.front is None and buffer.back is None       # its offscreens went back to the pool
    for buffer in cpu.made:
        assert buffer.pixels is None


def test_frees_run_single_then_stroke_then_cpu(monkeypatch):
    order = []

    def tracking(recorder, kind):
        def make(w, h):
            made = recorder(w, h)
            index = len(recorder.made) - 1
            real_free = made.free

            def free():
                order.append("%s %d" % (kind, index))
                real_free()
            made.free = free
            return made
        return make

    gpu = Recorder(stroke.StrokeBuffer)
    cpu = Recorder(brush_fallback.CPUStrokeBuffer, {("dabs", 2): RuntimeError("late")})
    monkeypatch.setattr(gpu_probe, "StrokeBuffer", tracking(gpu, "gpu"))
    monkeypatch.setattr(gpu_probe, "CPUStrokeBuffer", tracking(cpu, "cpu"))
    with pytest.raises(RuntimeError, match="^late$"):
        gpu_probe.self_test()
    assert order == ["gpu 1", "gpu 0", "cpu 0"]


def test_a_free_that_raises_replaces_the_error_and_stops_the_later_frees(monkeypatch):
    gpu = Recorder(stroke.StrokeBuffer, fail_free=ValueError("free refused"))
    cpu = Recorder(brush_fallback.CPUStrokeBuffer)
    monkeypatch.setattr(gpu_probe, "StrokeBuffer", gpu)
    monkeypatch.setattr(gpu_probe, "CPUStrokeBuffer", cpu)
    with pytest.raises(ValueError, match="^free refused$"):
        gpu_probe.self_test()
    assert [name for _, name in cpu.calls].count("free") == 0


def test_a_failure_before_the_stroke_buffers_frees_nothing(monkeypatch):
    gpu = Recorder(stroke.StrokeBuffer)
    monkeypatch.setattr(gpu_probe, "StrokeBuffer", gpu)

    def refuse(*args):
        raise RuntimeError("no GPU")

    monkeypatch.setattr(gpu_probe, "composite_gpu", refuse)
    with pytest.raises(RuntimeError, match="^no GPU$"):
        gpu_probe.self_test()
    assert gpu.calls == []


def test_import_fails_without_the_draw_module():
    assert in_child("""
        sys.modules["quillmere2.gpu.draw"] = None
        try:
            import quillmere2.gpu.gpu_probe
        except ImportError as error:
            print("ImportError")
    """) == "ImportError\n"


def test_non_finite_readbacks_give_nan_not_a_crash(monkeypatch):
    real = offscreen.read_offscreen

    def poisoned(off, w, h):
        pixels = np.array(real(off, w, h), np.float32)
        pixels[0, 0, 3] = np.nan
        return pixels

    monkeypatch.setattr(gpu_probe, "read_offscreen", poisoned)
    table = gpu_probe.self_test()
    assert math.isnan(table["NORMAL@1.0"]) and math.isnan(table["stroke_alpha_max"])
    assert table["stroke_ceiling_error"] == 0.0            # NaN is not above the ceiling
