"""An Image Editor that shows a document, for tests that draw over the canvas.

`Editor(...)` adds a document of `size` canvas pixels to the scene, shows
its composite image in the current window's Image Editor, gives the editor's
main region `region` pixels and sets the region's view so that one canvas
pixel spans `scale` region pixels with the canvas's lower-left corner at
region position `pan`. `draw(callback)` redraws the region through the
stand-in's drawing harness and answers its pixels (height, width, 4).
`Space(address)` is an editor space reduced to its address.
"""
import types

import bpy

from quillmere2.core import utils


class Editor:
    def __init__(self, size=(64, 32), region=(80, 48), scale=1.0, pan=(8, 8), uid="d" * 32, at=(0, 0)):
        group = bpy.context.scene.quillmere
        self.dc = group.documents.add()
        self.dc.name = "Doc"
        self.dc.uid = uid
        self.dc.width, self.dc.height = size
        self.dc.composite = utils.new_image("Doc \u00b7 QM Composite", size[0], size[1])
        self.area = bpy.testing.image_editor()
        self.space = self.area.spaces.active
        self.space.image = self.dc.composite
        self.region = self.find("WINDOW")
        bpy.testing.set_region(self.region, x=at[0], y=at[1], width=region[0], height=region[1])
        bpy.testing.set_view(self.region, zoom=(size[0] * scale, size[1] * scale), pan=pan)
        self.scale = scale
        self.pan = pan

    def find(self, kind):
        return next(r for r in self.area.regions if r.type == kind)

    def to_region(self, x, y):
        """Region position of a canvas point, as the view maps it (floats)."""
        return (self.pan[0] + x * self.scale, self.pan[1] + y * self.scale)

    def context(self, region=None):
        """The context of a redraw of this editor's region."""
        return bpy.context.temp_override(window=bpy.context.window, area=self.area,
                                         region=region or self.region)

    def draw(self, callback=None, args=(), **options):
        return bpy.testing.draw_region(self.region, callback, args, **options)


def fake_dc(width=64, height=32, uid="f" * 32):
    return types.SimpleNamespace(width=width, height=height, uid=uid)


class Space:
    """An editor space: only its address matters to the table."""

    def __init__(self, address):
        self.address = address

    def as_pointer(self):
        return self.address
