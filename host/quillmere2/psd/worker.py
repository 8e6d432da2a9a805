"""The layered-file package's worker services: the capture memory budget.

`memory_budget()` is the number of bytes one capture may use: a capture of
width x height pixels is refused when width * height * 64 exceeds it. The
stand-in's budget is the module value `BUDGET` (tests patch it).
"""

# 4 GiB: room for 67 million pixels, an 8K render (7680 x 4320) with plenty
# to spare.
BUDGET = 4 * 1024 ** 3


def memory_budget():
    """Bytes a capture may use (see the module docstring)."""
    return BUDGET
