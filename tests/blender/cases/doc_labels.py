"""quillmere2.core.doc_labels: its tests, inside Blender."""
from ._common import left_out


TESTS = {
    "tests/core/test_doc_labels.py": left_out(always=[
        "test_compositing_node_group_replaces_the_scene_tree",
    ]),
}
