"""The stand-in layered-file package: the native style renderer with its
pixel buffer, the blend-name table; and the colour records of core.shapes."""
import json
import math

import numpy as np
import pytest

import bpy
from quillmere2 import psd
from quillmere2.core import shapes
from quillmere2.cpu import color
from quillmere2.psd.sheet_codec import REVERSE


def buffer(pixels):
    """Top-down rows as given, float32 RGBA bytes."""
    return np.ascontiguousarray(pixels, np.float32).tobytes()


def unbuffer(data, w, h):
    return np.frombuffer(data, np.float32).reshape(h, w, 4)


def dot(h=5, w=5, at=(2, 2)):
    """One opaque grey pixel on a transparent image (display values)."""
    px = np.zeros((h, w, 4), np.float32)
    px[at] = (0.5, 0.5, 0.5, 1.0)
    return px


def stroke(c=(1.0, 0.0, 0.0), opacity=1.0, enabled=True):
    return json.dumps({"Stroke": {"common": {"enabled": enabled, "opacity": opacity},
                                  "paint": {"Color": {"c": list(c), "alpha": 1.0}}}})


def test_reverse_maps_every_host_blend_name():
    from quillmere2.props.model import BLEND_MODES
    assert list(REVERSE) == list(BLEND_MODES)
    assert REVERSE["NORMAL"] == "Normal" and REVERSE["ADD"] == "LinearDodge"


def test_native_is_callable_again_and_records_calls_as_given():
    px = dot()
    out = psd.native().effect_pixels("[]", 5, 5, buffer(px))
    assert psd.native() is psd.native()
    assert psd.calls == [psd.Call(("[]", 5, 5, buffer(px)), {})]
    assert isinstance(out, bytes) and out == buffer(px)   # nothing to draw: the layer as it came
    bpy.testing.reset()
    assert psd.calls == []


def test_stroke_is_a_one_pixel_outline_under_the_layer():
    out = unbuffer(psd.native().effect_pixels(stroke(opacity=0.5), 5, 5, buffer(dot())), 5, 5)
    ring = [(1, 2), (3, 2), (2, 1), (2, 3)]
    for at in ring:
        np.testing.assert_array_equal(out[at], (1.0, 0.0, 0.0, 0.5))
    np.testing.assert_array_equal(out[2, 2], (0.5, 0.5, 0.5, 1.0))   # the layer stays on top
    assert np.count_nonzero(out[..., 3]) == 5


@pytest.mark.parametrize("enabled, c", [(False, (1, 0, 0)), (True, None)])
def test_disabled_or_colourless_styles_draw_nothing(enabled, c):
    params = {"common": {"enabled": enabled}}
    if c:
        params["paint"] = {"Color": {"c": list(c), "alpha": 1}}
    out = psd.native().effect_pixels(json.dumps({"Stroke": params}), 5, 5, buffer(dot()))
    assert out == buffer(dot())


@pytest.mark.parametrize("angle, moved", [(0.0, (2, 4)), (90.0, (0, 2)), (180.0, (2, 0)), (270.0, (4, 2))])
def test_drop_shadow_moves_the_coverage_along_the_angle(angle, moved):
    definition = json.dumps({"DropShadow": {"common": {}, "angle": angle, "distance": 2.0,
                                            "color": {"c": [0.0, 0.0, 1.0], "alpha": 1.0}}})
    out = unbuffer(psd.native().effect_pixels(definition, 5, 5, buffer(dot())), 5, 5)
    np.testing.assert_array_equal(out[moved], (0, 0, 1, 1))   # rows top-down: y up is row - 1
    assert np.count_nonzero(out[..., 3]) == 2


def test_list_of_records_draws_each():
    shadow = {"DropShadow": {"common": {}, "angle": 0.0, "distance": 2.0, "color": {"c": [0, 0, 1], "alpha": 1}}}
    definition = json.dumps([json.loads(stroke()), [shadow]])
    out = unbuffer(psd.native().effect_pixels(definition, 5, 5, buffer(dot())), 5, 5)
    assert np.count_nonzero(out[..., 3]) == 6


def test_backdrop_gives_the_finished_composite():
    back = np.zeros((5, 5, 4), np.float32)
    back[...] = (0.0, 0.0, 1.0, 1.0)
    out = unbuffer(psd.native().effect_pixels(stroke(), 5, 5, buffer(dot()), backdrop=buffer(back),
                                              host_blend="Normal", host_opacity=0.5), 5, 5)
    # display values blended as stored: half the layer over the opaque blue
    np.testing.assert_allclose(out[2, 2], (0.25, 0.25, 0.75, 1.0), atol=1e-6)
    np.testing.assert_allclose(out[1, 2], (0.5, 0.0, 0.5, 1.0), atol=1e-6)
    np.testing.assert_allclose(out[0, 0], (0.0, 0.0, 1.0, 1.0), atol=1e-6)
    assert psd.calls[-1].kwargs == {"backdrop": buffer(back), "host_blend": "Normal", "host_opacity": 0.5}


def test_renderer_refuses_wrong_buffers_and_blend_names():
    with pytest.raises(ValueError, match="16 bytes"):
        psd.native().effect_pixels("[]", 2, 1, b"\0" * 16)
    with pytest.raises(ValueError, match="unknown blend"):
        psd.native().effect_pixels("[]", 1, 1, b"\0" * 16, backdrop=b"\0" * 16, host_blend="NORMAL",
                                   host_opacity=1.0)


def test_colour_record_is_display_encoded_and_decodes_back():
    record = shapes.color((0.2, 0.5, 1.0, 0.25))
    assert list(record) == ["c", "alpha"] and record["alpha"] == 0.25
    assert record["c"] == pytest.approx([color.to_srgb(v) for v in (0.2, 0.5, 1.0)])
    assert color.to_linear(record["c"]) == pytest.approx([0.2, 0.5, 1.0], rel=1e-6)
    json.dumps(record)   # plain JSON values


def test_style_planner_property_of_layers():
    layer = bpy.context.scene.quillmere.documents.add().layers.add()
    assert layer.style_planner == "AUTO"
    layer.style_planner = "STACK"
    assert layer.style_planner == "STACK"
    with pytest.raises(TypeError):
        layer.style_planner = "SOMETIMES"
    assert math.isclose(layer.effect_angle, math.radians(120.0), rel_tol=1e-7)


# -- the OpenEXR reader ----------------------------------------------------------------------


@pytest.fixture
def files(tmp_path):
    """A single-part file and a multi-part one whose first part has a data
    window inside a larger display window."""
    from bpy import _openexr
    rng = np.random.default_rng(4)
    planes = {name: rng.uniform(-1, 2, (3, 4)).astype(np.float32) for name in "RGBAZ"}
    single = str(tmp_path / "single.exr")
    _openexr.write(single, [_openexr.Part("", [("V.Combined." + c, planes[c]) for c in "RGBA"]
                                          + [("V.Depth.Z", planes["Z"])])])
    multi = str(tmp_path / "multi.exr")
    _openexr.write(multi, [_openexr.Part("beauty", [("Combined.R", planes["R"]), ("Combined.A", planes["A"])],
                                         origin=(2, -1), display=(0, 0, 9, 7)),
                           _openexr.Part("depth", [("Z", planes["Z"])], display=(0, 0, 9, 7))])
    return single, multi, planes


def test_exr_catalog_lists_every_part_with_its_windows(files):
    single, multi, _ = files
    text = psd.native().exr_catalog(single)
    assert isinstance(text, str)
    assert json.loads(text) == [{
        "name": "", "width": 4, "height": 3,
        "channels": ["V.Combined.A", "V.Combined.B", "V.Combined.G", "V.Combined.R", "V.Depth.Z"],
        "origin": [0, 0], "display_origin": [0, 0], "display_size": [4, 3]}]
    assert json.loads(psd.native().exr_catalog(multi)) == [
        {"name": "beauty", "width": 4, "height": 3, "channels": ["Combined.A", "Combined.R"],
         "origin": [2, -1], "display_origin": [0, 0], "display_size": [9, 7]},
        {"name": "depth", "width": 4, "height": 3, "channels": ["Z"],
         "origin": [0, 0], "display_origin": [0, 0], "display_size": [9, 7]}]
    assert psd.reads == [psd.Read("exr_catalog", (single,)), psd.Read("exr_catalog", (multi,))]


def test_exr_pass_reads_four_channels_top_down(files, monkeypatch):
    single, multi, planes = files
    w, h, raw = psd.native().exr_pass(single, "", ["V.Combined.R", "V.Depth.Z", "V.Combined.R", "__qm_x"], 0)
    pixels = np.frombuffer(raw, np.float32).reshape(h, w, 4)
    assert (w, h, len(raw)) == (4, 3, 4 * 3 * 16)
    np.testing.assert_array_equal(pixels, np.stack([planes["R"], planes["Z"], planes["R"], np.zeros((3, 4))], -1))
    monkeypatch.setattr(psd, "MISSING_FILL", 7.0)
    _, _, raw = psd.native().exr_pass(multi, "depth", ["Z", "Z", "Z", "__qm_missing_alpha"], -1)   # by name
    np.testing.assert_array_equal(np.frombuffer(raw, np.float32).reshape(3, 4, 4)[..., 3], 7.0)
    _, _, raw = psd.native().exr_pass(multi, "ignored", ["Combined.A"] * 4, 0)                     # by index
    np.testing.assert_array_equal(np.frombuffer(raw, np.float32).reshape(3, 4, 4)[..., 0], planes["A"])


@pytest.mark.parametrize("part, channels, index, error", [
    ("nowhere", ["Z"] * 4, -1, RuntimeError), ("depth", ["Z"] * 4, 2, RuntimeError),
    ("depth", ["R"] * 4, -1, RuntimeError), ("depth", ["Z"] * 3, -1, TypeError), ("depth", "ZZZZ", -1, TypeError),
])
def test_exr_pass_refuses_what_the_file_lacks(files, part, channels, index, error):
    with pytest.raises(error):
        psd.native().exr_pass(files[1], part, channels, index)


def test_the_reader_refuses_a_file_it_cannot_read(tmp_path):
    (tmp_path / "bad.exr").write_bytes(b"not an image")
    for call in (lambda: psd.native().exr_catalog(str(tmp_path / "bad.exr")),
                 lambda: psd.native().exr_pass(str(tmp_path / "missing.exr"), "", ["R"] * 4, -1)):
        with pytest.raises(RuntimeError, match="Cannot read"):
            call()
