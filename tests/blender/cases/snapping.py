"""quillmere2.core.snapping: boxes and guides of placed layers on the
document model (properties and image sizes as each host gives them),
compared with the stand-in; and the tests, inside Blender."""
import math

from ._common import left_out


def boxes_and_guides():
    import bpy
    from quillmere2.core import snapping
    from quillmere2.core import utils

    documents = bpy.context.scene.quillmere.documents
    dc = documents.add()
    made = []
    try:
        dc.width, dc.height = 64, 48
        placements = [
            dict(),
            dict(offset=(5.5, -3.25), scale=(1.5, 0.75)),
            dict(rotation=math.radians(30.0), flip_horizontal=True),
            dict(rotation=math.radians(-100.0), bbox=(2.0, 1.0, 9.0, 5.0), bbox_valid=True),
            dict(layer_type="GROUP"),
            dict(visible=False),
        ]
        for index, fields in enumerate(placements):
            layer = dc.layers.add()
            layer.uid = "layer %d" % index
            layer.image = utils.new_image("qm job snapping %d" % index, 12, 7)
            made.append(layer.image)
            for name, value in fields.items():
                setattr(layer, name, value)
        boxes = [snapping.layer_box(dc, layer) for layer in dc.layers]
        guides = snapping.targets(dc, dc.layers[0], exclude={"layer 2"})
        return {"boxes": boxes, "guides": guides,
                "nearest": snapping.nearest(snapping.anchors(boxes[1])[0], guides[0], 4.0)}
    finally:
        documents.remove(len(documents) - 1)
        for image in made:
            bpy.data.images.remove(image)


FACTS = {
    "boxes and guides of placed layers": boxes_and_guides,
}

TESTS = {
    "tests/core/test_snapping.py": left_out(),
    "tests/core/test_snapping_hostile.py": left_out(),
}
