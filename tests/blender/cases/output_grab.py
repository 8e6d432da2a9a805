"""quillmere2.core.output_grab: what counts as a result, the capture of an
image's own float buffer, what the host gives of a finished render (the
render result and the Viewer report no pixels to the GPU, so their capture
goes through a file), and the opening of a result as a document."""
import os
import tempfile

import numpy as np

from ._common import host_lacks, image, remove, rendered, rgba


def capture_of_an_own_buffer():
    from quillmere2.core import output_grab as og
    made = image("qm job capture", rgba(51, 4, 6))
    try:
        return og.capture_pixels(made)
    finally:
        remove(made)


def results_and_sources():
    from quillmere2.core import output_grab as og
    made = image("qm fact result", rgba(52, 4, 4))
    try:
        return {"plain image": og.is_result(made), "none": og.is_result(None),
                "transient types": sorted(og._TRANSIENT)}
    finally:
        remove(made)


DRAWS = {"capture_pixels of an image's own buffer": capture_of_an_own_buffer}

FACTS = {"which images are results": results_and_sources}


# -- after a render ---------------------------------------------------------------------


def _texture(made):
    """Size, format and texels of an image's GPU texture (texels only when small)."""
    import gpu
    texture = gpu.texture.from_image(made)
    texels = np.asarray(texture.read().to_list()).reshape(-1) if texture.width * texture.height <= 4 else None
    return (texture.width, texture.height, texture.format, None if texels is None else texels.tolist())


def results_of_a_render():
    """The render result and the Viewer image of a finished render: the
    render result reports no size and no pixels, the GPU texture of either
    is the host's 1 x 1 placeholder, and the capture of each still gives the
    render's pixels (the render result's through a file)."""
    from quillmere2.core import output_grab as og
    with rendered(viewer=True) as render:
        result, viewer = render.result, render.viewer
        return {
            "render result": (result.name, result.type, tuple(result.size), len(result.pixels),
                              bool(result.has_data), _texture(result)),
            "Viewer": None if viewer is None else (viewer.name, viewer.type, _texture(viewer)),
            "captured": [og.capture_pixels(result, render.slot).shape]
                        + ([] if viewer is None else [og.capture_pixels(viewer).shape]),
        }


def saves_of_a_stereo_render():
    """A single-layer OpenEXR save of a stereo render: with the views as
    individual files the host writes one file per view, then raises; as
    one multi-view file it saves. The capture takes the first view file."""
    import bpy
    from quillmere2.core import output_grab as og
    from quillmere2.core import scene_grab as sg
    seen = {}
    with rendered(stereo=True) as render:
        with sg.exr_settings(None, False):
            settings = bpy.context.scene.render.image_settings
            for views_format in ("INDIVIDUAL", "MULTIVIEW"):
                settings.views_format = views_format
                with tempfile.TemporaryDirectory(prefix="qm-job-") as folder:
                    try:
                        render.result.save_render(os.path.join(folder, "result.exr"))
                        outcome = "saved"
                    except RuntimeError as error:
                        outcome = str(error).replace(folder, "<folder>")
                    seen[views_format] = (outcome, sorted(os.listdir(folder)))
        seen["captured"] = og.capture_pixels(render.result, render.slot).shape
    return seen


def files_marked_as_views_load_without_pixels():
    """A file marked as views of a multi-view image (as the host marks the
    file of each view of a stereo render) loads without pixels; the same
    file unmarked loads with them."""
    import bpy
    import OpenImageIO as oiio
    seen = {}
    with tempfile.TemporaryDirectory(prefix="qm-job-") as folder:
        for label, views in (("unmarked", ()), ("one view", ("left",)), ("two views", ("left", "right"))):
            path = os.path.join(folder, "%s_L.exr" % label.replace(" ", "_"))
            spec = oiio.ImageSpec(3, 2, 4, oiio.FLOAT)
            if views:
                spec.attribute("multiView", oiio.TypeDesc("string[%d]" % len(views)), views)
            out = oiio.ImageOutput.create(path)
            out.open(path, spec)
            out.write_image(rgba(55, 2, 3))
            out.close()
            loaded = bpy.data.images.load(path, check_existing=False)
            try:
                seen[label] = (tuple(loaded.size), len(loaded.pixels), bool(loaded.has_data))
            finally:
                remove(loaded)
    return seen


FACTS.update({
    "render result and Viewer of a render: no pixels, placeholder textures, captures": results_of_a_render,
    "files marked as views of a multi-view image load without pixels": files_marked_as_views_load_without_pixels,
    "single-layer saves of a stereo render": saves_of_a_stereo_render,
})


# -- opening a result ----------------------------------------------------------------
#
# Nothing renders here: an ordinary float image stands for the Viewer image
# (every image that is not the render result is opened as the Viewer), with
# one Viewer node in the scene's compositor, so the opening captures the
# image's own buffer. A host whose compositor tree is embedded in the scene
# refuses the opening; the refusal is what is compared there.


def snapshot_of_an_array():
    import numpy as np
    from quillmere2.core import history, utils
    from quillmere2.core import output_grab as og
    pixels = rgba(53, 5, 7)
    pixels[0, 0, :3] = (-0.5, 3.0, 12.0)                  # HDR and negative values stay
    made = og.snapshot("qm job snapshot", pixels)
    try:
        return utils.image_to_np(made), np.array([made.use_view_as_render, made.size[0], made.size[1]], float)
    finally:
        history.drop_image(made)
        remove(made)


class _Opened:
    """Opens an image as the scene's current Viewer inside a `with` block and
    takes back everything afterwards (document, images, history, nodes)."""

    def __enter__(self):
        import bpy
        from compositor_trees import compositor_tree
        self.props = bpy.context.scene.quillmere
        self.before = (len(self.props.documents), self.props.active_doc)
        self.block = compositor_tree()
        self.tree = self.block.__enter__()
        self.viewer = self.tree.nodes.new("CompositorNodeViewer")
        self.source = image("qm job viewer", rgba(54, 6, 8))
        self.images = set(i.name for i in bpy.data.images)
        return self

    def open(self):
        import bpy
        from quillmere2.core import output_grab as og
        self.dc = og.open_result(bpy.context, self.source)
        return self.dc

    def opened_or_refused(self):
        """The new document, or {"refused": the sentence} when the host's
        compositor tree cannot be bound."""
        try:
            return self.open()
        except RuntimeError as error:
            if not host_lacks("Scene.compositing_node_group"):
                raise
            return {"refused": str(error)}

    def __exit__(self, *exc):
        import bpy
        from quillmere2.core import history
        count, active = self.before
        while len(self.props.documents) > count:
            self.props.documents.remove(len(self.props.documents) - 1)
        self.props.active_doc = active
        for made in [i for i in bpy.data.images if i.name not in self.images] + [self.source]:
            history.drop_image(made)
            bpy.data.images.remove(made)
        self.tree.nodes.remove(self.viewer)
        return self.block.__exit__(*exc)


def open_an_image_as_the_viewer():
    import json
    import bpy
    with _Opened() as opened:
        dc = opened.opened_or_refused()
        if isinstance(dc, dict):
            return dc
        layer = dc.layers[0]
        binding = json.loads(layer.source_binding)
        return {
            "document": (dc.name, dc.width, dc.height, dc.render_slot, dc.render_source_name,
                         dc.render_scene_name == bpy.context.scene.name, dc.active_index),
            "copies": (dc.render_original.name, layer.image.name, dc.composite.name),
            "layer": (layer.name, layer.layer_type, layer.auto_name, layer.select, layer.opaque_feed),
            "binding": {key: value for key, value in binding.items() if key not in ("node_uid", "tree")},
            "new document active": opened.props.active_doc == len(opened.props.documents) - 1,
            "automatic compositing": opened.props.auto_composite,
            "hdr working": dc.hdr_working,
        }


def pixels_of_an_opened_viewer():
    from quillmere2.core import output_grab as og
    from quillmere2.core import utils
    with _Opened() as opened:
        dc = opened.opened_or_refused()
        if isinstance(dc, dict):
            return dc
        return (utils.image_to_np(dc.layers[0].image), utils.image_to_np(dc.render_original),
                og.capture_pixels(dc.composite))


def a_failed_opening_takes_back_what_it_made():
    import bpy
    from quillmere2.core import history, layers
    with _Opened() as opened:
        props = opened.props
        props.auto_composite = True
        documents, active, records = len(props.documents), props.active_doc, len(history.records)
        names = sorted(i.name for i in bpy.data.images)
        real = layers.fresh_uid

        def refuse():
            raise RuntimeError("refused")

        layers.fresh_uid = refuse
        try:
            opened.open()
        except RuntimeError as error:
            assert str(error) == "refused" or host_lacks("Scene.compositing_node_group"), error
        else:
            raise AssertionError("the opening went on")
        finally:
            layers.fresh_uid = real
        assert sorted(i.name for i in bpy.data.images) == names, sorted(i.name for i in bpy.data.images)
        assert (len(props.documents), props.active_doc, len(history.records)) == (documents, active, records)
        assert props.auto_composite is True


DRAWS.update({
    "snapshot of an array": snapshot_of_an_array,
    "open_result of an image as the Viewer: layer image, original and composite": pixels_of_an_opened_viewer,
})

FACTS.update({"open_result of an image as the Viewer": open_an_image_as_the_viewer})

CHECKS = {"a failed open_result takes back its document, images and history": a_failed_opening_takes_back_what_it_made}

TESTS = {"tests/core/test_output_grab_open.py": []}
