"""Lasso selection commands (outside module).

`_drafts` holds the lasso being drawn per document: {document uid: (points,
closed)}, with `points` the lasso's points in canvas pixels (x to the right,
y upwards) in drawing order and `closed` true once the lasso runs back to its
first point. The lasso tool adds an entry when a lasso starts, replaces it as
the pointer moves and removes it when the selection is made or cancelled.
"""

_drafts = {}


def clear():
    _drafts.clear()


try:
    import bpy
    bpy.testing.on_reset(clear)
except (ImportError, AttributeError):
    pass
