"""Shared pieces of the data types: read-only struct collections and the ID datablock."""
import itertools

from .. import _rna
from .._rna import bpy_struct, wrap, wrap_all
from ..props import BoolProperty

_session_uids = itertools.count(1)


def _items(*identifiers):
    return [(i, i.replace("_", " ").title(), "") for i in identifiers]


def name_property(assign, kind="type"):
    """The `name` of a struct that keeps its name in `_s_name`: reading answers
    it; assigning anything but a str raises the host's TypeError ("name
    expected a string <kind>", kind "type" or "enum"); a str goes to
    `assign(self, value)`, which stores it by the struct's own rules."""

    def get(self):
        return self._s_name

    def set(self, value):
        if not isinstance(value, str):
            raise TypeError("bpy_struct: item.attr = val: name expected a string %s, not %s"
                            % (kind, type(value).__name__))
        assign(self, value)

    return property(get, set)


class StructList:
    """A read-only host collection of structs (windows, areas, regions, view
    layers): `len`, iteration, indexing by position or name, `get`, `find`,
    `in` by name. Items are handed out as new wrappers (see `bpy._rna`)."""

    def __init__(self, items=()):
        self._s_items = list(items)

    def __len__(self):
        return len(self._s_items)

    def __iter__(self):
        return iter(wrap_all(self._s_items))

    def find(self, key):
        for index, item in enumerate(self._s_items):
            if getattr(item, "name", None) == key:
                return index
        return -1

    def get(self, key, default=None):
        index = self.find(key)
        return wrap(self._s_items[index]) if index >= 0 else default

    def __getitem__(self, key):
        if isinstance(key, str):
            index = self.find(key)
            if index < 0:
                raise KeyError("bpy_prop_collection[key]: key \"%s\" not found" % key)
            return wrap(self._s_items[index])
        if isinstance(key, slice):
            return wrap_all(self._s_items[key])
        return wrap(self._s_items[key])

    def __contains__(self, key):
        if not isinstance(key, str):
            raise TypeError("bpy_prop_collection.__contains__: expected a string or a tuple of strings")
        return self.find(key) >= 0

    def keys(self):
        return [getattr(i, "name", "") for i in self._s_items]

    def values(self):
        return wrap_all(self._s_items)

    def items(self):
        return [(getattr(i, "name", ""), wrap(i)) for i in self._s_items]

    def __repr__(self):
        return "bpy_prop_collection(%d items)" % len(self._s_items)


# --------------------------------------------------------------------------
# IDs


class ID(bpy_struct):
    """A datablock: unique `name` within its collection (host rule, see
    `bpy._data`), `session_uid`, `is_editable`, `users`, fake user, ID properties."""

    _s_builtin = True
    _s_is_id = True
    _s_idprops_supported = True
    _s_default_name = "ID"

    use_fake_user: BoolProperty(default=False)

    def __init__(self, name=""):
        super().__init__()
        d = self.__dict__
        d["_s_collection"] = None
        d["_s_session_uid"] = next(_session_uids)
        d["_s_name"] = _rna.utf8_truncate(name or self._s_default_name, _rna.MAX_NAME_BYTES)

    def _s_assign_name(self, value):
        _rna.host_text(value, "bpy_struct: item.attr = val: %s.name" % type(self).__name__)
        if self._s_collection is not None:
            self._s_collection._s_rename(self, value)
        else:
            self.__dict__["_s_name"] = _rna.utf8_truncate(value or self._s_default_name,
                                                          _rna.MAX_NAME_BYTES)

    name = name_property(_s_assign_name)

    @property
    def name_full(self):
        return self._s_name

    @property
    def session_uid(self):
        return self._s_session_uid

    @property
    def is_editable(self):
        """False for linked data (`bpy.testing.set_linked`)."""
        return self.__dict__.get("_s_editable", True)

    @property
    def users(self):
        from .. import _data
        return _data.count_users(self)

    @property
    def is_evaluated(self):
        return False

    @property
    def original(self):
        return self

    @property
    def library(self):
        return None

    @property
    def is_embedded_data(self):
        return self._s_collection is None

    def evaluated_get(self, depsgraph):
        return self

    def _s_subtree(self):
        """Structs owned by this ID beyond its property groups (for user counts)."""
        return ()

    def _s_before_remove(self):
        pass

    def __repr__(self):
        d = object.__getattribute__(self, "__dict__")
        if d.get("_s_removed"):
            return "<bpy_struct, %s invalid>" % type(self).__name__
        return "bpy.data.%s[%r]" % (getattr(self, "_s_data_attr", type(self).__name__.lower()), d["_s_name"])
