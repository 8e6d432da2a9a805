"""Hostile input at the entry point of quillmere2.ui.pointer_gate: missing
objects answer False, missing attributes and values that are no numbers
raise the host's or the interpreter's clear errors, never a crash."""
import math
import types

import numpy as np
import pytest

from hostile.harness import Hostile, outcome, refused

from quillmere2.ui.pointer_gate import pointer_on_canvas

NS = types.SimpleNamespace


def canvas(**fields):
    values = dict(type="WINDOW", x=0, y=0, width=100, height=100)
    values.update(fields)
    return NS(**values)


def editor(regions=None, space=None, **fields):
    values = dict(type="IMAGE_EDITOR", regions=[canvas()] if regions is None else regions,
                  spaces=NS(active=space))
    values.update(fields)
    return NS(**values)


def context(area=None, **fields):
    values = dict(region=None, area=editor() if area is None else area)
    values.update(fields)
    return NS(**values)


HERE = NS(mouse_x=50, mouse_y=50)


@pytest.mark.parametrize("ctx, answer", [
    (context(region=canvas(type=None)), False),
    (context(region=canvas(type="window")), False),
    (context(region=canvas(type=5)), False),
    (context(region=canvas(type="\ud800")), False),
    (context(area=NS(type=None)), False),
    (context(area=NS(type="\ud800")), False),
    (NS(region=None, area=None), False),
    (context(region=Hostile()), "raised"),
    (context(region=NS()), "raised"),               # a region without a type
    (context(region=canvas(type=Hostile())), "raised"),
    (NS(region=None), "raised"),                    # no area member, none given
    (context(area=Hostile()), "raised"),
    (context(area=editor(regions=5)), "raised"),
    (context(area=editor(regions=[Hostile()])), "raised"),
    (context(area=editor(regions=[NS(type="WINDOW")])), "raised"),      # no rectangle
    (context(area=editor(spaces=Hostile())), "raised"),
    (None, "raised"),
])
def test_hostile_contexts(ctx, answer):
    result = outcome(pointer_on_canvas, ctx, HERE)
    assert result[0] == "raised" if answer == "raised" else result == ("ok", answer)


@pytest.mark.parametrize("event, answer", [
    (NS(mouse_x=50.5, mouse_y=np.int32(50)), True),
    (NS(mouse_x=np.float64(50), mouse_y=True), "raised"),
    (NS(mouse_x=math.nan, mouse_y=50), False),
    (NS(mouse_x=50, mouse_y=-math.inf), False),
    (NS(mouse_x=2 ** 62, mouse_y=50), False),
    (NS(mouse_x=10 ** 400, mouse_y=50), "raised"),
    (NS(mouse_x="50", mouse_y=50), "raised"),
    (NS(mouse_x=None, mouse_y=50), "raised"),
    (NS(mouse_x=Hostile(), mouse_y=50), "raised"),
    (NS(mouse_x=50), "raised"),
    (Hostile(), "raised"),
    (None, "raised"),
])
def test_hostile_events(event, answer):
    result = outcome(pointer_on_canvas, context(), event)
    assert result[0] == "raised" if answer == "raised" else result == ("ok", answer)


@pytest.mark.parametrize("fields, answer", [
    (dict(width=math.nan), False), (dict(x=math.inf), False), (dict(height=-100), False),
    (dict(x=-2 ** 70, width=2 ** 80), True),
    (dict(x="0"), "raised"), (dict(width=None), "raised"), (dict(y=Hostile()), "raised"),
    (dict(width=1 + 1j), "raised"),
])
def test_hostile_canvas_rectangles(fields, answer):
    result = outcome(pointer_on_canvas, context(), HERE, canvas(**fields))
    assert result[0] == "raised" if answer == "raised" else result == ("ok", answer)


@pytest.mark.parametrize("control, space, answer", [
    (canvas(type="UI", width=math.nan), None, True),
    (canvas(type="UI", height="2"), None, "raised"),
    (canvas(type="UI", width=Hostile()), None, "raised"),
    (canvas(type="HEADER", width=1, height=Hostile()), None, True),        # width decides first
    (canvas(type="UI"), NS(show_region_ui=Hostile()), "raised"),
    (canvas(type="UI"), NS(show_region_ui=np.array([1, 0])), "raised"),
    (canvas(type="UI"), NS(show_region_ui=np.array([0])), True),
    (canvas(type="UI"), Hostile(), "raised"),
    (canvas(type="UI"), 5, False),                                         # no such property: shown
    (canvas(type="TOOLS"), NS(show_region_toolbar=""), True),
    (canvas(type=["UI"]), None, True),                                     # not a control region type
])
def test_hostile_control_regions(control, space, answer):
    area = editor(regions=[control, canvas()], space=space)
    result = outcome(pointer_on_canvas, context(area), HERE)
    assert result[0] == "raised" if answer == "raised" else result == ("ok", answer)


def test_an_explicit_region_of_no_type_is_refused():
    refused(pointer_on_canvas, context(), HERE, NS(x=0, y=0, width=100, height=100))
