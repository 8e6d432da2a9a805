"""quillmere2.core.style_planner: the plan of one level of host layer items
(the style layer's merge mode, its mask pointer, clipped layers)."""
from ._common import left_out


def _shape(node):
    from quillmere2.core.style_planner import StylePlanner
    if isinstance(node, StylePlanner):
        return ["scope", [_shape(n) for n in node.nodes], [e.name for e in node.effects], node.bundled, node.direct]
    return node[0].name


def plans_of_host_layers():
    import bpy
    from quillmere2.core import style_planner as sp
    documents = bpy.context.scene.quillmere.documents
    doc = documents.add()
    mask = bpy.data.images.new("qm job style mask", 1, 1)
    try:
        a, b, clipped, style = (doc.layers.add() for _ in range(4))
        a.name, b.name, clipped.name, style.name = "A", "B", "C", "S"
        clipped.clip_to_below = True
        style.layer_type, style.adjust_type = "ADJUST", "OUTER_GLOW"
        level = [(a, None), (b, None), (clipped, None), (style, None)]
        found = {"default mode": style.style_planner, "auto": [_shape(n) for n in sp.plan(level)]}
        style.style_planner = "STACK"
        found["stack"] = [_shape(n) for n in sp.plan(level)]
        style.use_mask = True
        style.mask = mask
        found["masked"] = [_shape(n) for n in sp.plan(level)]
        found["effect predicates"] = [sp.is_effect(n) for n in level]
        return found
    finally:
        documents.remove(len(documents) - 1)
        bpy.data.images.remove(mask)


FACTS = {"plans of host layer items": plans_of_host_layers}

TESTS = {
    "tests/core/test_style_planner.py": left_out(),
    "tests/core/test_style_planner_hostile.py": left_out(),
}
