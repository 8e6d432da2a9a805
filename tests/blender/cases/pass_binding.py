"""quillmere2.core.pass_binding: its tests, inside Blender."""
from ._common import left_out


TESTS = {
    "tests/core/test_pass_binding.py": left_out(always=[
        "test_scene_must_still_be_a_host_scene",
    ], on_34=[
        # 3.4 has no Node.is_active_output and no Scene.compositing_node_group
        "test_viewer_identity_is_made_once_and_kept",
        "test_duplicate_or_foreign_identity_is_refused",
        "test_viewer_data_flag_follows_the_first_input_link",
        "test_viewer_data_flag_reads_the_first_link_of_the_first_input",
        "test_images_name_the_record_and_give_a_snapshot_its_roles",
        "test_store_binding_of_a_viewer_stores_tree_and_booleans",
        "test_viewer_tree_prefers_a_compositor_node_group",
        "test_viewer_target_current_and_named",
        "test_viewer_target_without_active_output_attribute",
        "test_current_viewer_binding_resolves_and_refreshes_names",
        "test_viewer_binding_whose_scene_got_a_new_tree",
        "test_viewer_identity_must_be_carried_by_exactly_one_viewer",
        "test_empty_identity_never_matches",
        "test_non_viewer_carrier_passes_resolution_but_not_the_rebuild",
        "test_legacy_viewer_binding_without_a_name",
        "test_legacy_viewer_binding_is_upgraded",
        "test_viewer_ready_passes_for_the_active_bound_viewer",
        "test_viewer_ready_refusals_in_order",
        "test_viewer_ready_tolerates_a_node_without_active_output",
        "test_viewer_ready_unpacks_exactly_four",
    ]),
    "tests/core/test_pass_binding_hostile.py": left_out(always=[
        "test_viewer_image_with_an_odd_image_list",
    ]),
}
