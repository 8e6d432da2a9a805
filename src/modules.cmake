# Every deliverable extension module, one line each: qm_add_module(<package> <name>).
qm_add_module(core gpu_lockout)
qm_add_module(gpu offscreen)
qm_add_module(gpu textures)
qm_add_module(gpu upload_cache)
qm_add_module(gpu shaders)
qm_add_module(gpu display_transform)
qm_add_module(core feed_semantics)
qm_add_module(gpu opaque_feed)
