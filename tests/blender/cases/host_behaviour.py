"""The host behaviour the modules rely on, where the stand-in once described
Blender wrongly: the same probes run on both hosts and must agree. (Not a
module of its own: these facts are shared by all of them.)"""


def _images(*specs):
    import bpy
    made = []
    for name, float_buffer in specs:
        made.append(bpy.data.images.new(name, 2, 1, float_buffer=float_buffer))
    return made


def _remove(images):
    import bpy
    for made in images:
        bpy.data.images.remove(made)


def wrappers_compare_by_data():
    import bpy
    (made,) = _images(("qm fact wrapper", True))
    try:
        a, b = bpy.data.images["qm fact wrapper"], bpy.data.images["qm fact wrapper"]
        settings = (made.colorspace_settings, made.colorspace_settings)
        return {"equal": a == b, "same hash": hash(a) == hash(b), "not equal": a != b,
                "nested struct identical": settings[0] is settings[1],
                "nested struct equal": settings[0] == settings[1],
                "equal to its name": a == made.name}
    finally:
        _remove([made])


def arrays_and_vectors_are_no_tuples():
    from mathutils import Vector
    (made,) = _images(("qm fact array", True))
    try:
        return {"size == tuple": made.size == (2, 1), "tuple(size)": tuple(made.size),
                "size == size": made.size == made.size,
                "vector == tuple": Vector((1.0, 2.0)) == (1.0, 2.0),
                "vector == vector": Vector((1.0, 2.0)) == Vector((1.0, 2.0))}
    finally:
        _remove([made])


def same_colour_space_reloads():
    (made,) = _images(("qm fact reload", True))
    try:
        made.colorspace_settings.name = "Non-Color"
        made.pixels[:] = [0.25] * 8
        made.alpha_mode = made.alpha_mode            # the same alpha mode changes nothing
        kept = tuple(made.pixels[:4])
        made.colorspace_settings.name = "Non-Color"  # the same colour space reloads
        return {"after alpha mode": kept, "after colour space": tuple(made.pixels[:4]),
                "dirty": made.is_dirty}
    finally:
        _remove([made])


def byte_images_round():
    (made,) = _images(("qm fact bytes", False))
    try:
        made.pixels[:] = [0.3, 0.5 / 255, 1.5 / 255, 0.5, 2.5 / 255, -1.0, 2.0, 0.999]
        return [round(v * 255) for v in made.pixels[:]]
    finally:
        _remove([made])


def image_texture_formats():
    import gpu
    half, full, srgb, data = _images(("qm fact half", True), ("qm fact full", True),
                                     ("qm fact srgb", False), ("qm fact data", False))
    try:
        full.use_half_precision = False
        data.colorspace_settings.name = "Non-Color"
        formats = {made.name: gpu.texture.from_image(made).format for made in (half, full, srgb, data)}
        formats["half precision by default"] = half.use_half_precision
        return formats
    finally:
        _remove([half, full, srgb, data])


def text_that_is_no_utf8_is_refused():
    import bpy
    (made,) = _images(("qm fact text", True))
    documents = bpy.context.scene.quillmere.documents
    layer = documents.add().layers.add()
    try:
        found = {}
        for label, owner, name, value in (("image name", made, "name", "qm\ud800"),
                                          ("image path", made, "filepath", "/tmp/qm\ud800"),
                                          ("image path, escaped byte", made, "filepath", "/tmp/qm\udcff"),
                                          ("layer style record", layer, "effect_json", '"\ud800"')):
            found[label] = _outcome(lambda: setattr(owner, name, value))
            found[label + " read back"] = getattr(owner, name)
        found["new image"] = _outcome(lambda: bpy.data.images.new("\udcff", 1, 1) and None)
        return found
    finally:
        documents.remove(len(documents) - 1)
        _remove([made])


def buffers_through_numpy():
    import gpu
    import numpy as np
    buffer = gpu.types.Buffer("FLOAT", (2, 3), [[0, 1, 2], [3, 4, 5]])
    texture = gpu.types.GPUTexture((3, 2), format="R32F", data=buffer)
    read = texture.read()
    found = {"two axes": np.asarray(buffer).tolist(), "items": buffer.to_list(),
             "texture read dimensions": list(read.dimensions), "texture read": np.asarray(read).tolist()}
    read.dimensions = 6
    found["texture read, one axis"] = np.asarray(read).tolist()
    found["texture data left out"] = _outcome(lambda: gpu.types.GPUTexture((2, 1), format="R32F") and None)
    found["texture data None"] = _outcome(lambda: gpu.types.GPUTexture((2, 1), format="R32F", data=None) and None)
    return found


def _shader(fragment, push=()):
    import gpu
    info = gpu.types.GPUShaderCreateInfo()
    info.vertex_in(0, "VEC2", "pos")
    info.fragment_out(0, "VEC4", "result")
    for kind, name in push:
        info.push_constant(kind, name)
    info.sampler(0, "FLOAT_1D", "table")
    info.vertex_source("void main() { gl_Position = vec4(pos, 0.0, 1.0); }")
    info.fragment_source(fragment)
    return gpu.shader.create_from_info(info)


def _outcome(call):
    try:
        return ("returned", call())
    except Exception as error:
        return (type(error).__name__, str(error))


def removed_push_constants_and_failed_builds():
    import gpu
    shader = _shader("void main() { result = vec4(used); }", push=[("FLOAT", "used"), ("FLOAT", "unused")])
    try:
        return {"set used": _outcome(lambda: shader.uniform_float("used", 0.5)),
                "set removed": _outcome(lambda: shader.uniform_float("unused", 0.5)),
                "location of removed": _outcome(lambda: shader.uniform_from_name("unused")),
                "failed build": _outcome(lambda: _shader("void main() { result = nothing_here; }") and None)}
    finally:
        gpu.shader.unbind()     # the setter bound the shader, which is dropped now


def update_errors_stay_in_the_callback():
    import bpy

    def broken(self, context):
        raise ValueError("update broke")

    class QmFactProbe(bpy.types.PropertyGroup):
        value: bpy.props.IntProperty(update=broken)

    bpy.utils.register_class(QmFactProbe)
    bpy.types.Scene.qm_fact_probe = bpy.props.PointerProperty(type=QmFactProbe)
    try:
        outcome = _outcome(lambda: setattr(bpy.context.scene.qm_fact_probe, "value", 4))
        return {"assignment": outcome, "value": bpy.context.scene.qm_fact_probe.value}
    finally:
        del bpy.types.Scene.qm_fact_probe
        bpy.utils.unregister_class(QmFactProbe)


def rename_onto_a_taken_name():
    a, a1, b = _images(("qmA", True), ("qmA.001", True), ("qmB", True))
    try:
        b.name = "qmA"
        return [a.name, a1.name, b.name]
    finally:
        _remove([a, a1, b])


def new_texture_filter():
    import compat
    return "linear" if abs(compat.sampled_between_texels(compat.two_texels()) - 0.4) < 0.02 else "nearest"


def making_an_offscreen_binds_the_window():
    """What is bound once an offscreen is made while another framebuffer is
    bound, and how the bind blocks of both kinds end then."""
    import gpu
    window = gpu.state.active_framebuffer_get()
    outer = gpu.types.GPUOffScreen(4, 4)
    target = gpu.types.GPUFrameBuffer(color_slots=gpu.types.GPUTexture((3, 3), format="RGBA8"))
    made = []
    found = {}
    try:
        with outer.bind():
            inner = gpu.state.active_framebuffer_get()
            made.append(gpu.types.GPUOffScreen(2, 2))
            found["offscreen's block: its framebuffer bound"] = inner.is_bound
            found["offscreen's block: the window bound"] = window.is_bound
        found["after the offscreen's block: the window bound"] = window.is_bound
        block = target.bind()

        def framebuffer_block():
            with block:
                made.append(gpu.types.GPUOffScreen(2, 2))
                found["framebuffer's block: its framebuffer bound"] = target.is_bound
        found["end of the framebuffer's block"] = _outcome(framebuffer_block)
        made[-1].unbind(restore=True)      # takes off what that block saved
        found["after an unbind: the window bound"] = window.is_bound
        return found
    finally:
        for off in made:
            off.free()
        outer.free()


def host_calls():
    """Which of the calls the modules use (or that differ between versions)
    the host has of its own, before the job's compatibility layer."""
    import compat
    return compat.found()


FACTS = {
    "the host's own calls (before the compatibility layer)": host_calls,
    "wrappers compare by their data": wrappers_compare_by_data,
    "arrays and vectors never equal tuples": arrays_and_vectors_are_no_tuples,
    "assigning the same colour space reloads the image": same_colour_space_reloads,
    "byte images round halves up": byte_images_round,
    "text that is no UTF-8 is refused (paths keep escaped bytes)": text_that_is_no_utf8_is_refused,
    "image texture formats": image_texture_formats,
    "removed push constants and failed builds": removed_push_constants_and_failed_builds,
    "errors of update callbacks stay there": update_errors_stay_in_the_callback,
    "renaming onto a taken name (rule of the version)": rename_onto_a_taken_name,
    "filter of new textures (default of the version)": new_texture_filter,
    "buffers through NumPy (order of the version) and texture data": buffers_through_numpy,
    "making an offscreen binds the window's framebuffer": making_an_offscreen_binds_the_window,
}
