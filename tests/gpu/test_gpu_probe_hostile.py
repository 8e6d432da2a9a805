"""Hostile input for quillmere2.gpu.gpu_probe: the self test takes no
arguments, so what it reads is what its collaborators hand back (readbacks,
stroke buffer pixels). Each odd answer ends in a clear error with every
stroke buffer freed, or is read as it stands; never a crash."""
import numpy as np
import pytest

from quillmere2.gpu import gpu_probe, offscreen, stroke
from quillmere2.paint import brush_fallback
from hostile.harness import in_child


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"fast": True}), ((None,), {})])
def test_self_test_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError):
        gpu_probe.self_test(*args, **kwargs)


ODD_ARRAYS = [
    ("none", None, TypeError),
    ("int", 5, TypeError),
    ("list", [[[0.0] * 4] * 64] * 64, TypeError),
    ("float64", np.zeros((64, 64, 4)), ValueError),
    ("float16", np.zeros((64, 64, 4), np.float16), ValueError),
    ("int32", np.zeros((64, 64, 4), np.int32), ValueError),
    ("three-channels", np.zeros((64, 64, 3), np.float32), ValueError),
    ("smaller", np.zeros((32, 64, 4), np.float32), ValueError),
    ("larger", np.zeros((64, 65, 4), np.float32), ValueError),
    ("flat", np.zeros(64 * 64 * 4, np.float32), ValueError),
    ("four-axes", np.zeros((1, 64, 64, 4), np.float32), ValueError),
    ("empty", np.zeros((0, 64, 4), np.float32), ValueError),
    ("big-endian", np.zeros((64, 64, 4), ">f4"), ValueError),
    ("bytes", b"\0" * (64 * 64 * 16), ValueError),
]


class Freed:
    """A stroke buffer class whose buffers note that they were freed."""

    def __init__(self, cls):
        self.cls = cls
        self.made = []

    def __call__(self, w, h):
        made = self.cls(w, h)
        self.made.append(made)
        return made


@pytest.mark.parametrize("name, value, error", ODD_ARRAYS, ids=[c[0] for c in ODD_ARRAYS])
@pytest.mark.parametrize("which", ["first readback", "stroke readback", "cpu pixels"])
def test_odd_pixels_from_collaborators(monkeypatch, name, value, error, which):
    gpu = Freed(stroke.StrokeBuffer)
    monkeypatch.setattr(gpu_probe, "StrokeBuffer", gpu)
    if which == "cpu pixels":
        class OddCPU:
            def __init__(self, w, h):
                self.real = brush_fallback.CPUStrokeBuffer(w, h)
                self.freed = False

            def dabs(self, *args):
                return self.real.dabs(*args)

            def clear(self):
                self.real.clear()

            def free(self):
                self.freed = True

            pixels = value

        made = []
        monkeypatch.setattr(gpu_probe, "CPUStrokeBuffer", lambda w, h: made.append(OddCPU(w, h)) or made[-1])
    else:
        real = offscreen.read_offscreen
        count = [0]

        def odd(off, w, h):
            count[0] += 1
            stroke_read = any(off == b.front for b in gpu.made)
            if (which == "first readback" and count[0] == 1) or (which == "stroke readback" and stroke_read):
                return value
            return real(off, w, h)

        monkeypatch.setattr(gpu_probe, "read_offscreen", odd)
    with pytest.raises(error):
        gpu_probe.self_test()
    for buffer in gpu.made:
        assert buffer.front is None
    if which == "cpu pixels":
        assert all(m.freed for m in made)


def test_odd_layouts_of_readbacks_are_read_as_they_stand_in_a_child():
    """Strided, flipped, broadcast, read-only and misaligned readbacks give
    the same table as packed ones."""
    out = in_child("""
        import numpy as np
        from quillmere2.gpu import gpu_probe, offscreen
        real = offscreen.read_offscreen
        plain = gpu_probe.self_test()

        def misaligned(a):
            raw = bytearray(a.nbytes + 1)
            out = np.frombuffer(raw, np.float32, count=a.size, offset=1).reshape(a.shape)
            out[...] = a
            return out

        def wide(a):
            out = np.zeros(a.shape[:2] + (8,), np.float32)
            out[..., ::2] = a
            return out[..., ::2]

        def readonly(a):
            a = a.copy()
            a.flags.writeable = False
            return a

        for name, layout in [("misaligned", misaligned), ("every-other-channel", wide), ("read-only", readonly),
                             ("fortran", np.asfortranarray),
                             ("flipped-twice", lambda a: a[::-1].copy()[::-1])]:
            gpu_probe.read_offscreen = lambda off, w, h, layout=layout: layout(np.array(real(off, w, h)))
            assert gpu_probe.self_test() == plain, name
            print(name)
    """, timeout=300)
    assert out.split() == ["misaligned", "every-other-channel", "read-only", "fortran", "flipped-twice"]


def test_a_blend_that_fails_or_replaces_nothing(monkeypatch):
    monkeypatch.setattr(gpu_probe, "composite_over", lambda *args: None)    # leaves the canvas as it was
    table = gpu_probe.self_test()
    assert table["NORMAL@1.0"] > 0.0 and len(table) == 33

    def refuse(*args):
        raise ValueError("unknown blend mode")

    monkeypatch.setattr(gpu_probe, "composite_over", refuse)
    with pytest.raises(ValueError, match="unknown blend mode"):
        gpu_probe.self_test()
