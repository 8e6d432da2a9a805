"""Runs one hostile call in a child interpreter, so that a crash fails one case
and not the run. The snippet sees `bg` (brush_geometry), `bf` (brush_fallback),
`np`, `S` (StrokeSample) and the helper objects below, and ends by assigning
`result`; the child prints the name of the exception raised, or "ok"."""
import os
import subprocess
import sys
import textwrap

PRELUDE = '''
import math, sys, threading
import numpy as np
from quillmere2.paint import brush_geometry as bg
from quillmere2.paint import brush_fallback as bf
S = bg.StrokeSample
NAN, INF = float("nan"), float("inf")

class Raises:
    """An object whose every conversion and attribute raises."""
    def __float__(self): raise RuntimeError("float")
    def __index__(self): raise RuntimeError("index")
    def __bool__(self): raise RuntimeError("bool")
    def __iter__(self): raise RuntimeError("iter")
    def __len__(self): raise RuntimeError("len")
    def __getitem__(self, i): raise RuntimeError("getitem")
    def __getattr__(self, name): raise RuntimeError("getattr " + name)
    def __eq__(self, other): raise RuntimeError("eq")
    __hash__ = None

class Fields:
    def __init__(self, x, y, pressure): self.x, self.y, self.pressure = x, y, pressure
'''


def run(snippet, timeout=120):
    """(exit code, the child's last output line, its stderr)."""
    code = PRELUDE + "\ntry:\n" + textwrap.indent(textwrap.dedent(snippet), "    ") + \
        "\n    print('ok')\nexcept Exception as e:\n    print(type(e).__name__)\n"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, text=True,
                         env=env, timeout=timeout)
    lines = out.stdout.strip().splitlines()
    return out.returncode, lines[-1] if lines else "", out.stderr
