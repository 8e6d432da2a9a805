"""The draw-list builder: a document's layers as draw records
(`quillmere2.gpu.draw`), bottom first, for the CPU compositor or the GPU
runner.

`_build_draw_list(dc, width, height, stroke=None, cpu=False)` builds the
whole document; `_build_level(nodes, dc, width, height, stroke, indexes,
cpu)` builds the records of layer tree nodes (`core.layers.layer_tree`).
With `cpu` true the texture fields hold pixel arrays (float32 (h, w, 4) as
`core.utils.image_to_np` reads them), else GPU textures
(`gpu.upload_cache.texture_for_image`). `width` and `height` give the size
of the canvas the list is drawn on; rows map canvas UV to texture UV and are
the same at any canvas size. `indexes` maps each layer of the document, by
`as_pointer()`, to its position in `dc.layers`; a node whose layer is not in
it (not the document's) is left out.

Each level is planned into style scopes by `core.style_planner.plan` (no
caller flags) and then built node by node:
- a style scope: a StyleDraw whose `definition` is the style layer's record
  (`core.effects.definition`), `effect_opacity` the style layer's opacity and
  `effect_mask_tex` its mask; a scope of several styles carries them as one
  list of records, each style's layer opacity multiplied into its record's
  `common.opacity`, at effect opacity 1. A direct scope (one plain node)
  draws that node with full opacity, "NORMAL", no mask and no clip, and
  takes the node's opacity, blend mode, mask and clip itself; other scopes
  draw their nodes as they are, at full opacity;
- a hidden layer or group: nothing;
- a pixel, shape, fill or text layer with an image: a LayerDraw of the
  image's pixels (opaque where the layer's alpha is data), its rows from the
  layer's placement (`gpu.transform.inverse_uv_rows`), opacity, blend mode,
  data flag (`opaque_feed`), vector sampling for shape and text layers, its
  mask (`mask` while `use_mask`, read through the layer's rows) and, for the
  layer being painted, the live stroke;
- a group: a GroupDraw of its children's records with the group's opacity,
  blend mode and mask (read at the canvas coordinates);
- an adjustment layer (type "ADJUST" whose `adjust_type` is no style kind):
  an AdjustDraw of mode `adjust_type`, params `adjust_params`, HSV shift
  `adjust_hsv`, opacity and mask; a mode that reads a table takes it from
  the layer's image: "PSD_LUT" a 1D LUT of N x 1 pixels, "PSD_CUBE" a cube
  of D x D² pixels (rows blue-major, then green; columns red), any other
  mode but the named tonal and blur modes a curves table of 256 or more x 1
  pixels. The LUT modes get params (N or D, params[1], canvas height,
  params[3]). An adjustment layer whose table is missing draws nothing.
  Every table image read is told to `psd.compat.note_lut`, so that a
  `preview_luts()` block around the build learns of tables still being made.

Clipping: a layer, group or adjustment layer with `clip_to_below` takes the
clip fields of the nearest drawable node below it at its level that is not
clipped itself (adjustment layers are skipped): a layer's pixels, rows,
opacity and mask, a group's composite (identity rows), opacity and mask, or
a style scope's plain composite.
Under a hidden base (or a layer without pixels) the clipped nodes are hidden
too; with no base below them they are drawn unclipped.

The live stroke `stroke` (None without one) is an object with `layer` (the
layer item being painted, compared with ==), `buffer` (a stroke buffer:
`pixels` on the CPU, the GPU buffer's `front` offscreen otherwise),
`opacity` (1.0), `erase` (False) and `on_mask` (False).
"""
import dataclasses
import json

import numpy as np

from quillmere2.gpu.transform import inverse_uv_rows

TONAL_MODES = frozenset(("HDR_EXPOSURE", "HSV", "VIBRANCE", "VIGNETTE", "FIND_EDGES", "GAUSSIAN_BLUR",
                         "MOTION_BLUR"))
VECTOR_TYPES = frozenset(("SHAPE", "TEXT"))
_IDENTITY_ROWS = ((1.0, 0.0, 0.0, 0.0), (0.0, 1.0, 0.0, 0.0))
# What a direct style scope takes over from its node, and the node's values then.
_SCOPE_FIELDS = ("opacity", "blend_mode", "mask_tex", "invert_mask", "clip_tex", "clip_rows", "clip_opacity",
                 "clip_mask_tex", "clip_invert_mask")
_NEUTRAL = dict(opacity=1.0, blend_mode="NORMAL", mask_tex=None, invert_mask=False, clip_tex=None,
                clip_rows=_IDENTITY_ROWS, clip_opacity=1.0, clip_mask_tex=None, clip_invert_mask=False)


def _build_draw_list(dc, width, height, stroke=None, cpu=False):
    from quillmere2.core.layers import layer_tree

    indexes = {layer.as_pointer(): i for i, layer in enumerate(dc.layers)}
    return _build_level(layer_tree(dc.layers), dc, width, height, stroke, indexes, cpu)


def _build_level(nodes, dc, width, height, stroke, indexes, cpu):
    return _Builder(dc, width, height, stroke, indexes, cpu).level(nodes)


_HIDDEN = object()  # a clip base that is not drawn


class _Base:
    """The clip fields that a base gives the clipped nodes above it, made on
    first use (a group's composite is rendered only when something clips to
    it)."""

    def __init__(self, make):
        self._make = make
        self._fields = None
        self.keep = None  # what must live as long as the clip texture is used

    def fields(self):
        if self._fields is None:
            self._fields, self.keep = self._make()
        return self._fields


class _Builder:
    def __init__(self, dc, width, height, stroke, indexes, cpu):
        self.dc = dc
        self.width = int(width)
        self.height = int(height)
        self.stroke = stroke
        self.indexes = indexes
        self.cpu = bool(cpu)
        self._pixels = {}

    # -- textures ------------------------------------------------------------

    def texture(self, image, opaque=False):
        """The image as a pixel array or GPU texture (None without pixels),
        with alpha 1 when `opaque`; read once per build."""
        if image is None:
            return None
        key = (image.name, bool(opaque))
        if key not in self._pixels:
            self._pixels[key] = self._read(image, opaque)
        return self._pixels[key]

    def _read(self, image, opaque):
        if self.cpu:
            from quillmere2.core.utils import image_to_np

            pixels = image_to_np(image)
            if pixels is not None and opaque:
                pixels = pixels.copy()
                pixels[..., 3] = 1.0
            return pixels
        if opaque:
            from quillmere2.gpu.opaque_feed import opaque_resource

            return opaque_resource(image)
        from quillmere2.gpu.upload_cache import texture_for_image

        return texture_for_image(image)

    def _cube_texture(self, pixels, size):
        import gpu

        data = gpu.types.Buffer("FLOAT", pixels.size, np.ascontiguousarray(pixels, np.float32).ravel())
        return gpu.types.GPUTexture((size, size, size), format="RGBA32F", data=data)

    def mask_fields(self, layer):
        if not layer.use_mask or layer.mask is None:
            return {}
        mask = self.texture(layer.mask)
        if mask is None:
            return {}
        return {"mask_tex": mask, "invert_mask": bool(layer.invert_mask)}

    # -- nodes ---------------------------------------------------------------

    def level(self, nodes):
        """The records of one level: its nodes planned into style scopes."""
        from quillmere2.core.style_planner import plan

        return self.records(plan([node for node in nodes if node[0].as_pointer() in self.indexes]))

    def records(self, planned):
        records = []
        base = None
        for node in planned:
            record, base = self.node(node, base)
            if record is not None:
                records.append(record)
        return records

    def node(self, node, base):
        """The record of one planned node (None when it draws nothing) and
        the clip base for the nodes above it."""
        from quillmere2.core.style_planner import StylePlanner
        from quillmere2.gpu.draw import GroupDraw

        if isinstance(node, StylePlanner):
            return self.scope(node, base)
        layer, children = node[0], node[1]
        clipped = bool(layer.clip_to_below)
        adjustment = children is None and layer.layer_type == "ADJUST"
        if clipped and base is _HIDDEN:
            return None, base
        clip, keep = (base.fields(), base.keep) if clipped and base is not None else ({}, None)
        if not layer.visible:
            return None, base if clipped or adjustment else _HIDDEN
        if children is not None:
            draws = self.level(children)
            record = GroupDraw(draws, opacity=layer.opacity, blend_mode=layer.blend_mode,
                               **self.mask_fields(layer), **clip)
            after = base if clipped else _Base(lambda: self._group_clip(layer, draws))
        elif adjustment:
            record, after = self.adjustment(layer, clip), base
        else:
            record = self.layer(layer, clip)
            after = base if clipped else _HIDDEN if record is None else _Base(
                lambda: self._layer_clip(layer, record))
        if record is not None and keep is not None:
            record._keep = keep
        return record, after

    def scope(self, scope, base):
        """A style scope as a StyleDraw. A direct scope (one plain node) moves
        that node's opacity, blend mode, mask and clip onto the style step,
        so that the style applies to the node's own pixels; any other scope
        styles the plain composite of its nodes."""
        from quillmere2.gpu.draw import StyleDraw

        if scope.direct:
            record, after = self.node(scope.nodes[0], base)
            if record is None:
                return None, after
            outer = {name: getattr(record, name) for name in _SCOPE_FIELDS}
            inner = dataclasses.replace(record, **_NEUTRAL)
            if hasattr(record, "_keep"):
                inner._keep = record._keep
            draws = [inner]
        else:
            draws = self.records(scope.nodes)
            outer = {}
            after = _Base(lambda: self._group_clip(None, draws))
        return StyleDraw(draws, **self.style_fields(list(scope.effects)), **outer), after

    def style_fields(self, styles):
        """Definition, opacity and mask of a scope's styles: one style keeps
        its layer's opacity and mask as the style's own; several (never
        masked) are combined into one record list, each style's layer opacity
        multiplied into the opacity of its record."""
        from quillmere2.core.effects import definition

        if len(styles) == 1:
            style = styles[0]
            mask = self.mask_fields(style)
            return dict(definition=definition(style), effect_opacity=style.opacity,
                        effect_mask_tex=mask.get("mask_tex"), effect_invert_mask=mask.get("invert_mask", False))
        combined = []
        for style in styles:
            record = json.loads(definition(style))
            for params in record.values():
                common = params.setdefault("common", {})
                common["opacity"] = float(common.get("opacity", 1.0)) * float(style.opacity)
            combined.append(record)
        return dict(definition=json.dumps(combined, separators=(",", ":")), effect_opacity=1.0)

    def layer(self, layer, clip):
        from quillmere2.gpu.draw import LayerDraw

        tex = self.texture(layer.image, opaque=layer.source_alpha_is_data)
        if tex is None:
            return None
        fields = dict(rows=inverse_uv_rows(layer, self.dc.width, self.dc.height),
                      opacity=layer.opacity, blend_mode=layer.blend_mode, is_data=bool(layer.opaque_feed),
                      is_vector=layer.layer_type in VECTOR_TYPES, **self.mask_fields(layer), **clip)
        stroke = self.stroke
        if stroke is not None and stroke.layer == layer:
            buffer = stroke.buffer
            fields.update(stroke_tex=buffer.pixels if self.cpu else buffer.front.texture_color,
                          stroke_opacity=getattr(stroke, "opacity", 1.0),
                          stroke_erase=bool(getattr(stroke, "erase", False)),
                          stroke_on_mask=bool(getattr(stroke, "on_mask", False)))
        return LayerDraw(tex, **fields)

    def adjustment(self, layer, clip):
        from quillmere2.gpu.draw import AdjustDraw

        mode = layer.adjust_type
        params = tuple(float(p) for p in layer.adjust_params)
        fields = dict(opacity=layer.opacity, hsv=tuple(float(h) for h in layer.adjust_hsv),
                      **self.mask_fields(layer), **clip)
        if mode not in TONAL_MODES:
            table = self.table(layer, mode)
            if table is None:
                return None
            size, key, data = table
            fields[key] = data
            if mode in ("PSD_LUT", "PSD_CUBE"):
                params = (float(size), params[1], float(self.height), params[3])
        return AdjustDraw(mode, params, **fields)

    def table(self, layer, mode):
        """(entries, field, data) of an adjustment's lookup table, or None."""
        image = layer.image
        if image is None:
            return None
        from quillmere2.psd.compat import note_lut

        note_lut(image.name)    # a table still being made reads as a preview
        width, height = image.size
        name = layer.name
        if mode == "PSD_CUBE":
            if width < 1 or height != width * width:
                raise ValueError("The 3D LUT of layer \"%s\" needs an image of D x D² pixels, not %d x %d"
                                 % (name, width, height))
            pixels = self.texture_pixels(image)
            data = pixels.reshape(width, width, width, 4)
            return width, "cube_tex", data if self.cpu else self._cube_texture(data, width)
        if height != 1 or width < (256 if mode != "PSD_LUT" else 1):
            raise ValueError("The lookup table of layer \"%s\" needs an image one pixel high and %s pixels "
                             "wide, not %d x %d" % (name, "256 or more" if mode != "PSD_LUT" else "N",
                                                      width, height))
        if not self.cpu:
            return width, "lut_tex", self.texture(image)
        pixels = self.texture_pixels(image)
        return width, "lut_tex", pixels if mode == "PSD_LUT" else pixels[0]

    def texture_pixels(self, image):
        from quillmere2.core.utils import image_to_np

        pixels = image_to_np(image)
        if pixels is None:
            raise ValueError("The image \"%s\" has no pixels" % image.name)
        return pixels

    # -- clip bases ----------------------------------------------------------

    def _clip_fields(self, layer, tex, rows):
        fields = dict(clip_tex=tex, clip_rows=rows, clip_opacity=layer.opacity)
        mask = self.mask_fields(layer)
        if mask:
            fields.update(clip_mask_tex=mask["mask_tex"], clip_invert_mask=mask["invert_mask"])
        return fields

    def _layer_clip(self, layer, record):
        return self._clip_fields(layer, record.tex, record.rows), None

    def _group_clip(self, layer, draws):
        """A group's (or a style scope's) composite, on its own canvas and on
        this builder's path, as the clip base: with the group layer's opacity
        and mask, a scope's at full opacity. On the GPU the offscreens that
        hold it are kept with the records that read it."""
        if self.cpu:
            from quillmere2.cpu.compositor import evaluate_draws

            tex, keep = evaluate_draws(draws, self.width, self.height), None
        else:
            import gpu
            from quillmere2.gpu.draw import composite_gpu

            keep = tuple(gpu.types.GPUOffScreen(self.width, self.height, format="RGBA32F") for _ in range(2))
            tex = composite_gpu(self.width, self.height, draws, buffers=keep).texture_color
        if layer is None:
            return dict(clip_tex=tex, clip_rows=_IDENTITY_ROWS, clip_opacity=1.0), keep
        return self._clip_fields(layer, tex, _IDENTITY_ROWS), keep
