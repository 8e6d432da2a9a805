"""bpy.data: the collections of IDs.

Naming follows the host: names are unique within a collection and at most
63 bytes of UTF-8 (63 ASCII characters), cut at a character boundary. A name
that is taken gets the lowest free numeric suffix ".001", ".002", ... on its
base (the name without an existing ".NNN"), the base shortened as needed so
that the whole name still fits. An empty name becomes the type's default name
("Image", "Scene", ...).

Renaming (`id.name = x`) onto a name another ID bears follows one of two
rules, which differ between host versions (`bpy.testing.set_rename_rule`):
"NUMBER_RENAMED" (the default, as newer hosts do) gives the renamed ID a free
numbered name by the rule above; "RENAME_OTHER" (as Blender 3.4 does for the
usual case) gives the renamed ID the name it asked for and the other ID a
free numbered name instead. Either way callers read names back.
"""
import os

from . import _openexr, _rna
from . import types as _types

_MAX = _rna.MAX_NAME_BYTES

RENAME_RULES = ("NUMBER_RENAMED", "RENAME_OTHER")
rename_rule = RENAME_RULES[0]


def split_number(name):
    """(base, number) of a name ending in ".<digits>", else (name, 0)."""
    head, dot, tail = name.rpartition(".")
    if dot and tail.isdigit() and tail.isascii():
        return head, int(tail)
    return name, 0


def unique_name(name, taken, default):
    name = _rna.utf8_truncate(name or default, _MAX)
    if name not in taken:
        return name
    base, _ = split_number(name)
    number = 1
    while True:
        suffix = ".%03d" % number
        candidate = _rna.utf8_truncate(base, _MAX - len(suffix)) + suffix
        if candidate not in taken:
            return candidate
        number += 1


class IDCollection:
    """`bpy.data.<ids>`: iteration (creation order), `len`, indexing by
    position or name, `get(name)`, `find(name)`, `in` by name (text only, as
    in the host), `keys`/`values`/`items`, `remove(id)`."""

    def __init__(self, id_type, attr):
        self._s_type = id_type
        self._s_attr = attr
        self._s_ids = []

    # -- naming ----------------------------------------------------------------

    def _s_taken(self, exclude=None):
        return {i.__dict__["_s_name"] for i in self._s_ids if not _rna.same(i, exclude)}

    def _s_add(self, id_, name):
        """Adds a new ID under a free name; returns a wrapper of it."""
        id_.__dict__["_s_collection"] = self
        id_.__dict__["_s_name"] = unique_name(name, self._s_taken(), self._s_type._s_default_name)
        self._s_ids.append(id_)
        return _rna.wrap(id_)

    def _s_rename(self, id_, name):
        default = self._s_type._s_default_name
        if rename_rule == "RENAME_OTHER":
            wanted = _rna.utf8_truncate(name or default, _MAX)
            for other in self._s_ids:
                if other.__dict__["_s_name"] == wanted and not _rna.same(other, id_):
                    id_.__dict__["_s_name"] = wanted
                    other.__dict__["_s_name"] = unique_name(wanted, self._s_taken(exclude=other), default)
                    return
        id_.__dict__["_s_name"] = unique_name(name, self._s_taken(exclude=id_), default)

    # -- lookup ------------------------------------------------------------------

    def __len__(self):
        return len(self._s_ids)

    def __iter__(self):
        return iter(_rna.wrap_all(self._s_ids))

    def find(self, name):
        for index, id_ in enumerate(self._s_ids):
            if id_.__dict__["_s_name"] == name:
                return index
        return -1

    def get(self, name, default=None):
        index = self.find(name)
        return _rna.wrap(self._s_ids[index]) if index >= 0 else default

    def __getitem__(self, key):
        if isinstance(key, str):
            index = self.find(key)
            if index < 0:
                raise KeyError("bpy_prop_collection[key]: key \"%s\" not found" % key)
            return _rna.wrap(self._s_ids[index])
        if isinstance(key, slice):
            return _rna.wrap_all(self._s_ids[key])
        if not -len(self._s_ids) <= key < len(self._s_ids):
            raise IndexError("bpy_prop_collection[index]: index %d out of range, size %d"
                             % (key, len(self._s_ids)))
        return _rna.wrap(self._s_ids[key])

    def __contains__(self, key):
        if not isinstance(key, str):
            raise TypeError("bpy_prop_collection.__contains__: expected a string or a tuple of strings")
        return self.find(key) >= 0

    def keys(self):
        return [i.name for i in self._s_ids]

    def values(self):
        return _rna.wrap_all(self._s_ids)

    def items(self):
        return [(i.name, _rna.wrap(i)) for i in self._s_ids]

    # -- removal -----------------------------------------------------------------

    def remove(self, id_, do_unlink=True, do_id_user=True, do_ui_user=True):
        if not isinstance(id_, self._s_type):
            raise TypeError("%s.remove(): expected a %s, not %s"
                            % (self._s_attr, self._s_type.__name__, type(id_).__name__))
        id_.as_pointer()  # a removed ID raises ReferenceError
        if not any(_rna.same(i, id_) for i in self._s_ids):
            raise RuntimeError("%s.remove(): \"%s\" is not in bpy.data.%s"
                               % (self._s_attr, id_.name, self._s_attr))
        id_._s_before_remove()
        self._s_ids[:] = [i for i in self._s_ids if not _rna.same(i, id_)]
        id_._s_invalidate()

    def _s_clear(self):
        for id_ in list(self._s_ids):
            id_._s_before_remove()
            id_._s_invalidate()
        self._s_ids.clear()

    def __repr__(self):
        return "bpy.data.%s (%d)" % (self._s_attr, len(self._s_ids))


def _whole_int(value, what):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s: expected an int, not %s" % (what, type(value).__name__))
    if value < 1:
        raise ValueError("%s: value %d is below the minimum of 1" % (what, value))
    return value


class Images(IDCollection):
    def new(self, name, width, height, alpha=False, float_buffer=False, stereo3d=False,
            is_data=False, tiled=False):
        """A generated image filled with opaque black, as the host makes it."""
        if not isinstance(name, str):
            raise TypeError("images.new(): name expected a string, not %s" % type(name).__name__)
        _rna.host_text(name, 'BlendDataImages.new(): error with argument 1, "name" -  Function.name')
        width = _whole_int(width, "images.new(): width")
        height = _whole_int(height, "images.new(): height")
        image = _types.Image(name, width, height, float_buffer=bool(float_buffer), type="UV_TEST",
                             colorspace="Non-Color" if is_data else None)
        image.__dict__["_s_values"]["source"] = "GENERATED"
        image._s_fill(width, height, (0.0, 0.0, 0.0, 1.0))
        return self._s_add(image, name)

    def load(self, filepath, check_existing=False):
        """An image of the file at `filepath`, named after the file. The
        pixels are read when first used (see `bpy.types.Image`); the file
        must exist and be readable now. With `check_existing`, an image
        already loaded from that path is returned instead of a new one."""
        if not isinstance(filepath, str):
            raise TypeError("images.load(): error with argument 1, \"filepath\" - expected a string,"
                            " not %s" % type(filepath).__name__)
        path = os.path.abspath(filepath)
        if check_existing:
            for image in self._s_ids:
                if image._s_file == path:
                    return _rna.wrap(image)
        try:
            with open(path, "rb"):
                pass
        except OSError as error:
            raise RuntimeError("Error: Cannot read '%s': %s" % (filepath, error.strerror)) from None
        try:
            parts = _openexr.header(path)
        except RuntimeError:
            parts = []
        layered = len(parts) > 1 or any("." in name for part in parts for name, _ in part.channels)
        image = _types.Image(os.path.basename(path), float_buffer=True,
                             type="MULTILAYER" if layered else "IMAGE")
        d = image.__dict__
        d["_s_file"] = path
        d["_s_pending"] = True
        d["_s_values"]["filepath"] = filepath
        d["_s_values"]["filepath_raw"] = filepath
        if os.path.splitext(path)[1].lower() in _types.image._PREMUL_EXTENSIONS:
            d["_s_alpha_mode"] = "PREMUL"
        return self._s_add(image, os.path.basename(path))

    def _s_ensure_viewer(self):
        """The compositor's Viewer image, as the host finds or makes it when a
        Viewer is evaluated: the first image of type "COMPOSITING", else a new
        one named "Viewer Node" (numbered when that name is taken), of source
        "VIEWER", without pixels until the compositor writes them."""
        for image in self._s_ids:
            if image.type == "COMPOSITING":
                return _rna.wrap(image)
        image = _types.Image(_types.VIEWER_IMAGE_NAME, 0, 0, float_buffer=True, type="COMPOSITING")
        image.__dict__["_s_values"]["source"] = "VIEWER"
        return self._s_add(image, _types.VIEWER_IMAGE_NAME)


class Scenes(IDCollection):
    def new(self, name):
        if not isinstance(name, str):
            raise TypeError("scenes.new(): name expected a string")
        _rna.host_text(name, 'BlendDataScenes.new(): error with argument 1, "name" -  Function.name')
        return self._s_add(_types.Scene(name), name)

    def remove(self, scene, do_unlink=True):
        if len(self._s_ids) == 1 and _rna.same(self._s_ids[0], scene):
            raise RuntimeError("scenes.remove(): the last scene cannot be removed")
        super().remove(scene)
        replacement = self._s_ids[0]
        for manager in data.window_managers:
            for window in manager.windows:
                if _rna.same(window._s_scene, scene):
                    window.__dict__["_s_scene"] = replacement
        from . import _context
        state = _context.context._s_state
        if _rna.same(state.get("scene"), scene):
            state["scene"] = replacement


class NodeGroups(IDCollection):
    def new(self, name, type):
        if not isinstance(name, str):
            raise TypeError("node_groups.new(): name expected a string")
        _rna.host_text(name, 'BlendDataNodeTrees.new(): error with argument 1, "name" -  Function.name')
        return self._s_add(_types.NodeTree(name, type), name)


class Materials(IDCollection):
    def new(self, name):
        if not isinstance(name, str):
            raise TypeError("materials.new(): name expected a string")
        _rna.host_text(name, 'BlendDataMaterials.new(): error with argument 1, "name" -  Function.name')
        return self._s_add(_types.Material(name), name)


class BlendData:
    """`bpy.data`. One object for the whole session; `bpy.testing.reset()`
    empties its collections in place."""

    def __init__(self):
        self.images = Images(_types.Image, "images")
        self.scenes = Scenes(_types.Scene, "scenes")
        self.window_managers = IDCollection(_types.WindowManager, "window_managers")
        self.node_groups = NodeGroups(_types.NodeTree, "node_groups")
        self.materials = Materials(_types.Material, "materials")
        self.workspaces = IDCollection(_types.WorkSpace, "workspaces")
        self.filepath = ""
        self.is_dirty = False
        self.is_saved = False

    def _s_collections(self):
        return (self.images, self.scenes, self.window_managers, self.node_groups, self.materials,
                self.workspaces)

    def __repr__(self):
        return "<bpy_struct, BlendData>"


data = BlendData()


def _structs():
    """Every live struct reachable from the data: IDs, their property groups
    and collection items, embedded trees, nodes, windows, areas, spaces."""
    stack = [i for collection in data._s_collections() for i in collection._s_ids]
    seen = set()
    while stack:
        struct_ = stack.pop()
        if _rna.key(struct_) in seen:
            continue
        seen.add(_rna.key(struct_))
        yield struct_
        for child in struct_._s_children.values():
            if isinstance(child, _rna.PropCollection):
                stack.extend(child._s_items)
            else:
                stack.append(child)
        subtree = getattr(struct_, "_s_subtree", None)
        if subtree is not None:
            stack.extend(subtree())


def _references(value, target):
    if _rna.same(value, target):
        return 1
    if isinstance(value, dict):
        return sum(_references(v, target) for v in value.values())
    if isinstance(value, list):
        return sum(_references(v, target) for v in value)
    return 0


def count_users(id_):
    """Users of an ID: its fake user, and every pointer, ID property, editor
    and node that refers to it."""
    users = 1 if id_.use_fake_user else 0
    for struct_ in _structs():
        users += _references(struct_._s_idprops, id_) + _references(struct_._s_values, id_)
        if isinstance(struct_, _types.Window) and _rna.same(struct_._s_scene, id_):
            users += 1
    return users


def reset():
    global rename_rule
    rename_rule = RENAME_RULES[0]
    for collection in data._s_collections():
        collection._s_clear()
    data.filepath = ""
    data.is_dirty = False
    data.is_saved = False
    data.scenes._s_add(_types.Scene("Scene"), "Scene")
    data.window_managers._s_add(_types.WindowManager("WinMan"), "WinMan")
    data.workspaces._s_add(_types.WorkSpace("Layout"), "Layout")
