"""Hostile input at every entry point of quillmere2.core.picking, and hostile
answers of the host and of the modules it calls: a clear exception or the
stated fallback (0.0 for a texel nowhere, None for a point off the canvas),
never a crash."""
import math
import types

import numpy as np
import pytest

from hostile.harness import Boom, Hostile, child_outcome, outcome, refused

from quillmere2.core import picking, utils
from quillmere2.gpu import marquee_field, textures, upload_cache

NAN, INF = math.nan, math.inf


def no_gpu(*args, **kwargs):
    raise RuntimeError("the GPU is not available")


def opaque(name="layer", w=4, h=3):
    return utils.new_image(name, w, h, (0.5, 0.5, 0.5, 1.0))


def layer(img, **fields):
    values = dict(uid="l", parent_uid="", locked=False, visible=True, opacity=1.0, clip_to_below=False, layer_type="PIXEL",
                  image=img, use_mask=False, invert_mask=False, mask=None)
    values.update(fields)
    return types.SimpleNamespace(**values)


def dc(layers=(), width=4, height=3):
    return types.SimpleNamespace(width=width, height=height, layers=list(layers))


# -- _sample ---------------------------------------------------------------------


@pytest.mark.parametrize("channel, answer", [
    (3, 1.0), (np.int64(0), 0.5), (-1, None), (4, None), (2 ** 64, None), (-2 ** 70, None), (1.5, None),
    (True, None), ("3", None), (None, None), (Hostile(), None), (np.float64(3.0), None),
])
def test_sample_channel(channel, answer):
    result = outcome(picking._sample, opaque(), (0.5, 0.5), channel)
    assert result == ("ok", answer) if answer is not None else result[0] == "raised"


@pytest.mark.parametrize("uv, answer", [
    ((0.5, 0.5), 1.0), (np.array([0.5, 0.5]), 1.0), ([np.float16(0.2), np.float32(0.9)], 1.0),
    ((NAN, NAN), 0.0), ((INF, 0.0), 0.0), ((0.0, -INF), 0.0), ((1e308, -1e308), 1.0), ((2 ** 80, 0), 1.0),
    (None, None), ((0.5,), None), ((0.5, 0.5, 0.5), None), (("a", 0.0), None), ((10 ** 400, 0.0), None),
    (Hostile(), None), ((Hostile(), 0.0), None), ("ab", None), ({}, None), ((1 + 2j, 0.0), None),
])
def test_sample_position(uv, answer):
    result = outcome(picking._sample, opaque(), uv, 3)
    assert result == ("ok", answer) if answer is not None else result[0] == "raised"


@pytest.mark.parametrize("image", [
    None, Hostile(), types.SimpleNamespace(name=Hostile()), types.SimpleNamespace(name=["unhashable"]),
    types.SimpleNamespace(name="\ud800 fake", size=(2, 2)),                   # no pixels attribute
])
def test_sample_image_that_is_not_one(image):
    refused(picking._sample, image, (0.5, 0.5), 3)


@pytest.mark.parametrize("colour, answer", [
    ((0.1, 0.2, 0.3, NAN), "nan"), ((1, 2, 3, 4), 4.0), ((0.5,), 0.5), ([0.0, 0.0, 0.0, 0.25], 0.25),
    ("abcd", None), ((), None), ((1, 2), None), (5, None), ((0, 0, 0, "x"), None), ((0, 0, 0, Hostile()), None),
    ((0, 0, 0, 10 ** 400), None),
])
def test_sample_flat_colour_table_entries(colour, answer):
    img = opaque()
    textures._solid_colors[img.name] = colour
    result = outcome(picking._sample, img, (0.5, 0.5), 3)
    if answer is None:
        assert result[0] == "raised"
    elif answer == "nan":
        assert result[0] == "ok" and math.isnan(result[1])
    else:
        assert result == ("ok", answer)


class Texture:
    def __init__(self, width, height, real):
        self.width, self.height, self.real = width, height, real


@pytest.mark.parametrize("width, height", [
    (0, 3), (4, -1), (2 ** 40, 3), (4.0, 3), (NAN, 3), ("4", 3), (None, 3), (Hostile(), 3),
])
def test_a_texture_of_hostile_size_is_refused(monkeypatch, width, height):
    monkeypatch.setattr(upload_cache, "texture_for_image", lambda image: Texture(width, height, None))
    refused(picking._sample, opaque(), (0.5, 0.5), 3)


@pytest.mark.parametrize("read", [
    lambda: None, lambda: np.zeros((0, 0), np.float32), lambda: "x", lambda: np.array([["a"]]),
    lambda: Hostile(),
])
def test_a_hostile_readback_is_refused(monkeypatch, read):
    real = marquee_field.render

    def render(*args, **kwargs):
        real(*args, **kwargs)
        return types.SimpleNamespace(read=read)

    monkeypatch.setattr(marquee_field, "render", render)
    refused(picking._sample, opaque(), (0.5, 0.5), 3)


@pytest.mark.parametrize("pixels, answer", [
    (np.full((3, 4, 4), 0.25, np.float32), 0.25),
    (np.full((3, 4, 4), 0.25, np.float64), 0.25),
    (np.full((3, 4, 4), 0.25, ">f4"), 0.25),
    (np.full((3, 4, 4), 0.25, np.float16), 0.25),
    (np.full((3, 4, 4), 7, np.int8), 7.0),
    (np.full((3, 4, 4), True), 1.0),
    (np.full((3, 8, 4), 0.25, np.float32)[:, ::2], 0.25),
    (np.full((3, 4, 4), 0.25, np.float32)[::-1, ::-1], 0.25),
    (np.asfortranarray(np.full((3, 4, 4), 0.25, np.float32)), 0.25),
    ([[[0.0, 0.0, 0.0, 0.5]]], 0.5),
    (np.zeros((0, 4, 4), np.float32), 0.0),
    (np.zeros((3, 0, 4), np.float32), 0.0),
    (None, 0.0),
    (np.zeros((3, 4), np.float32), None),
    (np.zeros((3, 4, 3), np.float32), None),
    (np.zeros((3, 4, 5), np.float32), None),
    (np.zeros((3, 4, 4, 1), np.float32), None),
    (np.zeros((3, 4, 4), np.complex64), None),
    (np.zeros((3, 4, 4), object), None),
    (np.zeros(48, np.float32), None),
    ("pixels", None),
    (Hostile(), None),
])
def test_the_cpu_path_reads_hostile_pixel_arrays_safely(monkeypatch, pixels, answer):
    monkeypatch.setattr(marquee_field, "render", no_gpu)
    monkeypatch.setattr(utils, "image_to_np", lambda image: pixels)
    result = outcome(picking._sample, opaque(), (0.99, 0.99), 3)
    assert result == ("ok", answer) if answer is not None else result[0] == "raised"


@pytest.mark.parametrize("off", [
    types.SimpleNamespace(width=Hostile(), height=3),
    types.SimpleNamespace(width=0, height=3),
    types.SimpleNamespace(width=4, height=3),          # no buffer to read
    Hostile(),
])
def test_a_hostile_override_on_the_cpu_path_is_refused(monkeypatch, off):
    img = opaque()
    monkeypatch.setattr(marquee_field, "render", no_gpu)
    textures._layer_override[img.name] = off
    try:
        refused(picking._sample, img, (0.5, 0.5), 3)
    finally:
        textures._layer_override.pop(img.name, None)


# -- _mask and _coverage -----------------------------------------------------------


@pytest.mark.parametrize("fields", [
    dict(use_mask=Hostile()), dict(use_mask=True, mask=Hostile()), dict(use_mask=True, mask=5),
    dict(use_mask=np.array([1, 0]), mask=None),
])
def test_mask_with_hostile_fields(fields):
    refused(picking._mask, layer(None, **fields), (0.5, 0.5))


@pytest.mark.parametrize("img_size, mapped, answer", [
    ((0, 0), (0.5, 0.5), 0.0), ((-4, 3), (0.5, 0.5), 0.0), ((NAN, 3), (0.5, 0.5), 0.0),
    ((4, 3), (NAN, 0.5), 0.0), ((4, 3), (1e300, 0.5), 0.0), ((4, 3), (-1e-300, 0.5), 0.0),
    ((4, 3), (4.0, 0.5), 0.0), ((4, 3), (3.999, 2.999), 1.0),
    ((4, 3), None, None), ((4, 3), (1.0,), None), ((4, 3), ("a", "b"), None), ((4, 3), Hostile(), None),
    ((4,), (0.5, 0.5), None), (("4", 3), (0.5, 0.5), None), (None, (0.5, 0.5), None),
])
def test_coverage_with_hostile_sizes_and_mappings(monkeypatch, img_size, mapped, answer):
    img = opaque()
    fake = types.SimpleNamespace(name=img.name, size=img_size)
    monkeypatch.setattr(picking, "canvas_to_local", lambda *args: mapped)
    textures.set_solid(img.name, (1.0, 1.0, 1.0, 1.0))     # answers without the fake's pixels
    result = outcome(picking._coverage, dc(), layer(fake), (1.0, 1.0))
    assert result == ("ok", answer) if answer is not None else result[0] == "raised"


@pytest.mark.parametrize("point", [None, (1.0,), "ab", (10 ** 400, 0), (Hostile(), 0), Hostile()])
def test_coverage_refuses_points_that_are_not_pairs_of_numbers(point):
    refused(picking._coverage, dc(), layer(opaque()), point)


@pytest.mark.parametrize("opacity", ["x", None, Hostile(), 1 + 1j])
def test_coverage_refuses_an_opacity_that_is_no_number(opacity):
    refused(picking._coverage, dc(), layer(opaque(), opacity=opacity), (1.0, 1.0))


# -- _pick_nodes and pick_layer ------------------------------------------------------


@pytest.mark.parametrize("point, answer", [
    ((1, 1), 0), (np.array([1.5, 2.5]), 0), ((NAN, 1), None), ((1, INF), None), ((-INF, 0), None),
    ((1e308, 0), None), (None, "raised"), ((1,), "raised"), ((1, 2, 3), "raised"), ("ab", "raised"),
    ((10 ** 400, 0), "raised"), ((Hostile(), 0), "raised"), (Hostile(), "raised"), (("1", "1"), "raised"),
])
def test_pick_layer_point(point, answer):
    one = layer(opaque())
    result = outcome(picking.pick_layer, dc([one]), point)
    assert result[0] == "raised" if answer == "raised" else result == ("ok", answer)


@pytest.mark.parametrize("width, height, answer", [
    (NAN, 3, None), (4, NAN, None), (0, 3, None), (-4, 3, None), (INF, INF, None),
    ("4", 3, "raised"), (None, 3, "raised"), (Hostile(), 3, "raised"), (10 ** 400, 3, "raised"),
])
def test_pick_layer_canvas_size(width, height, answer):
    result = outcome(picking.pick_layer, dc([layer(opaque())], width, height), (1, 1))
    assert result[0] == "raised" if answer == "raised" else result == ("ok", answer)


@pytest.mark.parametrize("fields", [
    dict(locked=Hostile()), dict(visible=np.array([1, 1])), dict(opacity="1"), dict(opacity=None),
    dict(clip_to_below=Hostile()), dict(layer_type=Hostile()),
])
def test_pick_layer_with_hostile_layer_fields(fields):
    refused(picking.pick_layer, dc([layer(opaque(), **fields)]), (1, 1))


def test_a_uid_that_cannot_be_compared_reaches_the_caller():
    with pytest.raises(Boom):
        picking.pick_layer(dc([layer(opaque(), uid=Hostile()), layer(opaque(), uid="top")]), (1, 1))


@pytest.mark.parametrize("fields", [dict(opacity=NAN), dict(opacity=-1.0), dict(opacity=-INF)])
def test_layers_of_no_opacity_are_never_picked(fields):
    assert picking.pick_layer(dc([layer(opaque(), **fields)]), (1, 1)) is None


@pytest.mark.parametrize("nodes", [
    None, 5, [5], [(1,)], [(1, 2, 3)], ["ab"], [Hostile()], Hostile(),
])
def test_pick_nodes_refuses_malformed_nodes(nodes):
    refused(picking._pick_nodes, dc(), nodes, (1, 1))


@pytest.mark.parametrize("inherited, answer", [
    (1, "hit"), (np.float32(0.5), "hit"), (NAN, None), (-1.0, None), (INF, "hit"),
    ("1", "raised"), (None, "raised"), (Hostile(), "raised"),
])
def test_pick_nodes_inherited(inherited, answer):
    one = layer(opaque())
    result = outcome(picking._pick_nodes, dc([one]), [(one, None)], (1, 1), inherited)
    if answer == "raised":
        assert result[0] == "raised"
    else:
        assert result == ("ok", one if answer == "hit" else None)


@pytest.mark.parametrize("eps", ["x", None, Hostile()])
def test_a_hostile_threshold_is_refused(monkeypatch, eps):
    monkeypatch.setattr(picking, "ALPHA_EPS", eps)
    refused(picking.pick_layer, dc([layer(opaque())]), (1, 1))


SETUP = """
import types
from quillmere2.core import picking, utils
img = utils.new_image("layer", 4, 3, (1, 1, 1, 1))
def node(children):
    group = types.SimpleNamespace(uid="g", locked=False, visible=True, opacity=1.0, clip_to_below=False,
                                  layer_type="GROUP", image=None, use_mask=False, mask=None)
    return (group, children)
dc = types.SimpleNamespace(width=4, height=3, layers=[])
"""


@pytest.mark.parametrize("build", [
    "nodes = []\nnodes.append(node(nodes))",                       # a group holding itself
    "nodes = []\nfor _ in range(100000):\n    nodes = [node(nodes)]",  # a very deep tree
], ids=["cyclic", "deep"])
def test_trees_without_end_are_refused_with_a_recursion_error(build):
    answer = child_outcome(SETUP + build, "picking._pick_nodes(dc, nodes, (1, 1))")
    assert answer[:2] == ("raised", "RecursionError")


def test_nesting_stops_at_the_interpreters_recursion_limit():
    # Newer interpreters count C nesting against a limit of their own, far
    # above the recursion limit; walks over caller data stop at the same
    # depth on every version.
    setup = SETUP + "import sys\nsys.setrecursionlimit(200)\nnodes = []\nfor _ in range(%d):\n    nodes = [node(nodes)]\n"
    assert child_outcome(setup % 150, "picking._pick_nodes(dc, nodes, (1, 1))")[0] == "ok"
    assert child_outcome(setup % 400, "picking._pick_nodes(dc, nodes, (1, 1))")[:2] == ("raised", "RecursionError")


def test_nesting_on_a_small_stack_is_refused_before_the_stack_runs_out():
    # A thread of 256 KiB, the recursion limit far above what it holds.
    setup = SETUP + """
import sys, threading
sys.setrecursionlimit(100000)
nodes = []
for _ in range(20000):
    nodes = [node(nodes)]
threading.stack_size(256 * 1024)
answer = []
def walk():
    try:
        answer.append(picking._pick_nodes(dc, nodes, (1, 1)))
    except RecursionError as error:
        answer.append(error)
thread = threading.Thread(target=walk)
thread.start()
thread.join()
"""
    assert child_outcome(setup, "type(answer[0]).__name__") == ("ok", "'RecursionError'")


def test_a_layer_tree_that_raises_reaches_the_caller(monkeypatch):
    def broken(layers):
        raise Boom("tree")

    monkeypatch.setattr(picking, "layer_tree", broken)
    with pytest.raises(Boom):
        picking.pick_layer(dc([layer(opaque())]), (1, 1))
