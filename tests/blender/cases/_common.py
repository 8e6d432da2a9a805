"""Helpers shared by the case files: images and offscreens made from arrays
with public host calls only, and a small colour configuration in memory."""
import os

import numpy as np


def rgba(seed, height, width, alphas=(0.0, 0.3, 0.75, 1.0)):
    """Float32 (height, width, 4) pixels with a few exact alpha values."""
    rng = np.random.default_rng(seed)
    pixels = rng.uniform(0.0, 1.0, (height, width, 4))
    pixels[..., 3] = rng.choice(alphas, (height, width))
    return pixels.astype(np.float32)


def image(name, pixels, half=False):
    """A new float image holding `pixels` (its texture full float unless `half`)."""
    import bpy
    height, width = pixels.shape[:2]
    made = bpy.data.images.new(name, width, height, float_buffer=True)
    made.use_half_precision = half
    made.pixels.foreach_set(np.ascontiguousarray(pixels, np.float32).ravel())
    return made


def remove(*images):
    import bpy
    for made in images:
        bpy.data.images.remove(made)


def texture_pixels(texture):
    """The texels of a float texture as (height, width, 4) float32."""
    buffer = texture.read()
    return np.array(buffer.to_list(), np.float32).reshape(texture.height, texture.width, 4)


OCIO_CONFIG = """ocio_profile_version: 2
roles:
  scene_linear: linear
  default: linear
displays:
  sRGB:
    - !<View> {name: Standard, colorspace: srgb_display}
    - !<View> {name: Curve, colorspace: curve_display}
    - !<View> {name: Cube, colorspace: cube_display}
colorspaces:
  - !<ColorSpace>
    name: linear
  - !<ColorSpace>
    name: srgb_display
    from_scene_reference: !<ExponentWithLinearTransform> {gamma: 2.4, offset: 0.055, direction: inverse}
  - !<ColorSpace>
    name: curve_display
    from_scene_reference: !<FileTransform> {src: curve.spi1d, interpolation: linear}
  - !<ColorSpace>
    name: cube_display
    from_scene_reference: !<FileTransform> {src: look.cube, interpolation: linear}
"""


class ocio_config:
    """Makes a small configuration (with a 1D and a 3D table written to a
    temporary folder) the current one inside a `with` block."""

    def __enter__(self):
        import tempfile
        import PyOpenColorIO as ocio
        self.folder = tempfile.TemporaryDirectory()
        with open(self.folder.name + "/curve.spi1d", "w") as f:
            f.write("Version 1\nFrom 0.0 1.0\nLength 16\nComponents 1\n{\n")
            f.write("".join("  %.7f\n" % ((i / 15) ** 0.5) for i in range(16)) + "}\n")
        with open(self.folder.name + "/look.cube", "w") as f:
            f.write("LUT_3D_SIZE 3\n")
            for b in range(3):
                for g in range(3):
                    for r in range(3):
                        f.write("%.6f %.6f %.6f\n" % ((r / 2) ** 0.8, 0.7 * g / 2 + 0.3 * r / 2, (b / 2) ** 1.3))
        config = ocio.Config.CreateFromStream(OCIO_CONFIG)
        config.setSearchPath(self.folder.name)
        self.previous = ocio.GetCurrentConfig()
        ocio.SetCurrentConfig(config)
        return config

    def __exit__(self, *exc):
        import PyOpenColorIO as ocio
        ocio.SetCurrentConfig(self.previous)
        self.folder.cleanup()
        return False


_FILL = None


def quad_batch(shader):
    """The batch of a quad over the whole target, vertex input `pos`."""
    from gpu_extras.batch import batch_for_shader
    return batch_for_shader(shader, "TRI_STRIP", {"pos": [(-1, -1), (1, -1), (-1, 1), (1, 1)]})


def quad_program(sampler, fragment):
    """A program drawing a quad over the whole target, with one sampler
    (`sampler`: its type and name), one VEC4 output `result` and the fragment
    source `fragment`; and its quad batch."""
    import gpu
    info = gpu.types.GPUShaderCreateInfo()
    info.vertex_in(0, "VEC2", "pos")
    info.fragment_out(0, "VEC4", "result")
    info.sampler(0, *sampler)
    info.vertex_source("void main() { gl_Position = vec4(pos, 0.0, 1.0); }")
    info.fragment_source(fragment)
    shader = gpu.shader.create_from_info(info)
    return shader, quad_batch(shader)


def _fill_program():
    """A program that writes a texture's texels one to one (texelFetch, so
    no filter matters), and its quad batch."""
    global _FILL
    if _FILL is None:
        _FILL = quad_program(("FLOAT_2D", "source"),
                             "void main() { result = texelFetch(source, ivec2(gl_FragCoord.xy), 0); }")
    return _FILL


def float_texture(pixels):
    import gpu
    pixels = np.ascontiguousarray(pixels, np.float32)
    height, width = pixels.shape[:2]
    return gpu.types.GPUTexture((width, height), format="RGBA32F",
                                data=gpu.types.Buffer("FLOAT", pixels.size, pixels.ravel()))


def fill(off, pixels):
    """Writes `pixels` ((h, w, 4), the offscreen's size) into an offscreen,
    texel for texel; the GPU state it sets is put back."""
    import gpu
    shader, batch = _fill_program()
    source = float_texture(pixels)      # held until drawn: the shader does not hold it
    blend = gpu.state.blend_get()
    try:
        with off.bind():
            gpu.state.blend_set("NONE")
            shader.bind()
            shader.uniform_sampler("source", source)
            batch.draw(shader)
    finally:
        gpu.state.blend_set(blend)


def on_blender_34():
    """True inside Blender 3.4 (for tests that meet its known differences)."""
    try:
        import bpy
    except ImportError:
        return False
    return tuple(bpy.app.version[:2]) == (3, 4) and bool(getattr(bpy.app, "binary_path", ""))


def host_lacks(feature):
    """True inside a Blender that has no call `feature` of its own: a name of
    `compat.found()` (as "Scene.compositing_node_group"), or another
    "Type.attribute" of `bpy.types` looked up in the host."""
    try:
        import compat
    except ImportError:
        return False
    found = compat.found()
    if feature in found:
        return found[feature] is False
    try:
        import bpy
    except ImportError:
        return False
    if not getattr(bpy.app, "binary_path", ""):
        return False
    owner, _, attribute = feature.partition(".")
    kind = getattr(bpy.types, owner, None)
    return kind is None or not compat._has(kind, attribute)


def before_blender_5():
    """True inside a Blender older than 5 (for tests that meet a known
    behaviour of the older hosts)."""
    try:
        import bpy
    except ImportError:
        return False
    return tuple(bpy.app.version[:1]) < (5,) and bool(getattr(bpy.app, "binary_path", ""))


def left_out(always=(), on_34=(), before_5=(), without=None):
    """The names of tests left out on the real host: `always` (they patch or
    subclass host types or the host's data, which the real host does not
    allow), `on_34` (they meet a known behaviour of Blender 3.4), `before_5`
    (one of Blender 3.4 and 4.3), and `without` {feature: names} (they need
    a call the host lacks and that cannot be supplied)."""
    names = list(always) + (list(on_34) if on_blender_34() else []) + (list(before_5) if before_blender_5() else [])
    for feature, tests in (without or {}).items():
        if host_lacks(feature):
            names += list(tests)
    return names


def region_pixels(width, height, paint, origin=(0, 0), format="RGBA8"):
    """What `paint()` draws into a fresh offscreen of `format` as an editor
    region of width x height pixels at `origin` of it: the viewport on the region,
    the host's region pixel space (x from -0.01 to width - 0.01), blend
    "NONE", no depth test. Answers the region's pixels, float32 (height,
    width, 4), bottom row first; the offscreen is freed."""
    import gpu
    from mathutils import Matrix
    ox, oy = origin
    off = gpu.types.GPUOffScreen(ox + width, oy + height, format=format)
    try:
        with off.bind():
            framebuffer = gpu.state.active_framebuffer_get()
            framebuffer.clear(color=(0.0, 0.0, 0.0, 0.0))
            gpu.state.viewport_set(ox, oy, width, height)
            gpu.state.blend_set("NONE")
            gpu.state.depth_test_set("NONE")
            with gpu.matrix.push_pop(), gpu.matrix.push_pop_projection():
                gpu.matrix.load_identity()
                gpu.matrix.load_projection_matrix(Matrix((
                    (2.0 / width, 0.0, 0.0, -(width - 0.02) / width),
                    (0.0, 2.0 / height, 0.0, -(height - 0.02) / height),
                    (0.0, 0.0, -0.01, 0.0), (0.0, 0.0, 0.0, 1.0))))
                paint()
            buffer = framebuffer.read_color(ox, oy, width, height, 4, 0, "FLOAT")
        gpu.state.blend_set("NONE")
        return np.array(buffer.to_list(), np.float32).reshape(height, width, 4)
    finally:
        off.free()


def screen_region(region):
    """What the X screen shows of `region` of the current window, as float
    RGB rows (bottom row first), read from the virtual screen's framebuffer
    file (Xvfb `-fbdir`, named by QM_XVFB_SCREEN): the pixels the window
    really shows, after the host put its regions together. Draw first."""
    import struct
    import bpy
    path = os.environ.get("QM_XVFB_SCREEN")
    if not path:
        raise RuntimeError("QM_XVFB_SCREEN names no Xvfb framebuffer file (scripts/blender_job.sh sets it)")
    with open(path, "rb") as f:
        raw = f.read()
    # An XWD file: a header of 25 big-endian words, a colour map, then rows
    # of 32-bit pixels in blue, green, red, pad order.
    header = struct.unpack(">25I", raw[:100])
    size, depth, width, height, per_line, colours = header[0], header[3], header[4], header[5], header[12], header[19]
    if depth != 24:
        raise RuntimeError("the virtual screen is %d bits deep; 24 are read" % depth)
    start = size + colours * 12
    rows = np.frombuffer(raw, np.uint8, per_line * height, start).reshape(height, per_line)
    screen = rows[:, :width * 4].reshape(height, width, 4)[::-1, :, 2::-1]
    window = bpy.context.window
    x0, y0 = window.x + region.x, window.y + region.y
    return screen[y0:y0 + region.height, x0:x0 + region.width].astype(np.float32) / 255


def in_blender():
    """True inside Blender, False on the stand-in host."""
    import bpy
    return bool(getattr(bpy.app, "binary_path", ""))


class rendered:
    """The context's scene rendered at 8 x 6 pixels inside a `with` block;
    answers the render result image (`result`), the render slot the render
    went to (`slot`) and the compositor's Viewer image (`viewer`, when asked
    for) as attributes. Inside Blender the render operator renders with
    Cycles (one sample, no denoising); on the stand-in host the block puts
    the render such a render leaves into that slot
    (`bpy.testing.store_render`, pixels not compared). A render result
    that is there already gets the render in its last slot, so that the
    slots it showed stay empty; its active slot comes back afterwards.

    `stereo`: a stereo render (views "left" and "right"); `crypto`: the
    Cryptomatte object passes of the view layer; `viewer`: a compositor
    tree with a Viewer of the render. Afterwards the scene's settings and
    compositor are back, and the images the render made are removed."""

    SIZE = (8, 6)

    def __init__(self, stereo=False, crypto=False, viewer=False):
        self.stereo, self.crypto, self.want_viewer = stereo, crypto, viewer
        self.result = self.viewer = None
        self.slot, self.shown = 0, None

    def _settings(self, scene):
        """(object, attribute, value) of every setting the render changes."""
        layer = scene.view_layers[0]
        wanted = [(scene.render, "resolution_x", self.SIZE[0]), (scene.render, "resolution_y", self.SIZE[1]),
                  (scene.render, "resolution_percentage", 100), (scene.render, "use_multiview", self.stereo),
                  (layer, "use_pass_cryptomatte_object", self.crypto)]
        if in_blender():
            wanted += [(scene.render, "engine", "CYCLES"), (scene.cycles, "samples", 1),
                       (scene.cycles, "use_denoising", False)]
        return wanted

    def __enter__(self):
        import bpy
        from compositor_trees import compositor_tree
        self.scene = scene = bpy.context.scene
        self.before = set(i.name for i in bpy.data.images)
        self.saved = [(owner, attr, getattr(owner, attr)) for owner, attr, _ in self._settings(scene)]
        self.tree = None
        self.added = []
        try:
            for owner, attr, value in self._settings(scene):
                setattr(owner, attr, value)
            if self.want_viewer:
                self.tree = compositor_tree()
                tree = self.tree.__enter__()
                self.nodes = tree.nodes
                layers = next((n for n in tree.nodes if n.bl_idname == "CompositorNodeRLayers"), None)
                if layers is None:
                    layers = self._add("CompositorNodeRLayers")
                tree.links.new(layers.outputs[0], self._add("CompositorNodeViewer").inputs[0])
            there = next((i for i in bpy.data.images if i.type == "RENDER_RESULT"), None)
            if there is not None:
                slots = there.render_slots
                self.shown, self.slot = (slots, slots.active_index), len(slots) - 1
                slots.active_index = self.slot
            if in_blender():
                bpy.ops.render.render()
            else:
                self._leave_a_render(scene)
            self.result = next((i for i in bpy.data.images if i.type == "RENDER_RESULT"), None)
            self.viewer = next((i for i in bpy.data.images if i.type == "COMPOSITING"), None)
        except BaseException:
            self.__exit__()
            raise
        return self

    def _add(self, kind):
        node = self.nodes.new(kind)
        self.added.append(node)
        return node

    def _leave_a_render(self, scene):
        import bpy
        width, height = self.SIZE
        pixels = np.zeros((height, width, 4), np.float32)
        passes = {"Combined": pixels}
        if self.crypto:
            for index in range((scene.view_layers[0].pass_cryptomatte_depth + 1) // 2):
                passes["CryptoObject%02d" % index] = pixels
        views = ("left", "right") if self.stereo else None
        if views:
            passes = {name: {view: value for view in views} for name, value in passes.items()}
        bpy.testing.store_render(self.slot, layers={scene.view_layers[0].name: passes}, views=views)
        if self.want_viewer:
            bpy.testing.viewer_image(pixels)

    def __exit__(self, *exc):
        import bpy
        if self.shown is not None:
            slots, index = self.shown
            slots.active_index = index
        for made in [i for i in bpy.data.images if i.name not in self.before]:
            bpy.data.images.remove(made)
        for node in reversed(self.added):
            self.nodes.remove(node)
        if self.tree is not None:
            self.tree.__exit__(None, None, None)
        for owner, attr, value in reversed(self.saved):
            setattr(owner, attr, value)
        return False
