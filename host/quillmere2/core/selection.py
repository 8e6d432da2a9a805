"""The document's selection (outside module).

A selection is a per-pixel weight map of the document's canvas: float32,
shape (height, width), rows bottom-up like the host's images, 0 where
nothing is selected and up to 1 where the pixel is fully selected.

`get(dc)` answers the selection of a document item (None when it has none),
`set_selection(dc, selection)` stores one, `clear()` forgets every document's
selection. `sample_cpu(selection, xs, ys)` reads the weights at pixel
coordinates (the texel whose cell holds the point; 0 outside the map).

On the GPU a selection is a mask surface of `quillmere2.gpu.marquee_field`:
`gpu()` uploads the weights as one. `geometry` is None, or the shape the
editor outlines in place of the weights (any object with its own `gpu()`).
"""
import numpy as np

_selections = {}


class Selection:
    """A selection over a canvas of `width` × `height` pixels. With `geometry`
    None the weights themselves are the outlined shape."""

    def __init__(self, weights, geometry=None):
        weights = np.array(weights, dtype=np.float32, copy=True)
        if weights.ndim != 2 or weights.shape[0] < 1 or weights.shape[1] < 1:
            raise ValueError("A selection needs a two-dimensional weight map with at least one pixel")
        self.weights = weights
        self.geometry = geometry

    @property
    def width(self):
        return self.weights.shape[1]

    @property
    def height(self):
        return self.weights.shape[0]

    def gpu(self):
        """The weights as a new mask surface of the whole canvas."""
        from quillmere2.gpu.marquee_field import Surface

        return Surface(self.width, self.height, self.weights)


def get(dc):
    return _selections.get(getattr(dc, "uid", None))


def set_selection(dc, selection):
    if selection is None:
        _selections.pop(dc.uid, None)
    else:
        _selections[dc.uid] = selection


def clear():
    _selections.clear()


def sample_cpu(selection, xs, ys):
    """Weights of `selection` at the points (xs, ys), in pixels of the canvas
    (x to the right, y upwards); an array of the points' shape."""
    xs = np.asarray(xs, dtype=np.float64)
    ys = np.asarray(ys, dtype=np.float64)
    weights = selection.weights
    h, w = weights.shape
    with np.errstate(invalid="ignore"):
        inside = (xs >= 0) & (xs < w) & (ys >= 0) & (ys < h)
    cols = np.where(inside, np.floor(np.where(inside, xs, 0)), 0).astype(np.intp)
    rows = np.where(inside, np.floor(np.where(inside, ys, 0)), 0).astype(np.intp)
    return np.where(inside, weights[rows, cols], np.float32(0)).astype(np.float32)
