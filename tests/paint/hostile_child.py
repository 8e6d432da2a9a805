"""Runs one hostile call in a child interpreter, so that a crash fails one case
and not the run. The snippet sees `bg` (brush_geometry), `bf` (brush_fallback),
`np`, `S` (StrokeSample) and the helper objects below, and ends by assigning
`result`; the child prints the name of the exception raised, or "ok"."""
from hostile.harness import RAISES_SOURCE, assert_snippet

PRELUDE = '''
import math, sys, threading
import numpy as np
from quillmere2.paint import brush_geometry as bg
from quillmere2.paint import brush_fallback as bf
S = bg.StrokeSample
NAN, INF = float("nan"), float("inf")

''' + RAISES_SOURCE + '''

class Fields:
    def __init__(self, x, y, pressure): self.x, self.y, self.pressure = x, y, pressure
'''


def check(snippet, outcome):
    """Runs `snippet` in a child after the prelude; asserts that the child did
    not crash and printed `outcome`."""
    assert_snippet(PRELUDE, snippet, outcome)
