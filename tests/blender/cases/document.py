"""quillmere2.core.document: its tests, inside Blender."""
from ._common import left_out


TESTS = {
    "tests/core/test_document.py": left_out(on_34=[
        # 3.4 stores boolean ID properties as ints
        "test_new_document_defaults",
        "test_background_is_turned_off_once",
        "test_unreadable_binding_skips_only_that_layer",
        "test_other_errors_end_the_run",
    ]),
}
