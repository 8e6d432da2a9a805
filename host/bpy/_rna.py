"""The data layer under every host object: structs, ID properties, typed
properties and property collections.

Behaviour follows Blender's Python API as documented:

- Every struct has a stable `as_pointer()`. A struct whose data was freed
  (a removed image, a closed window, a removed collection item) raises
  ReferenceError("StructRNA of type <Type> has been removed") on any attribute
  access.
- Assigning an attribute a struct does not have raises AttributeError, so a
  mistyped property name fails as it does in the host. Names that start with
  an underscore are left free for the stand-in's own bookkeeping.
- IDs and property groups carry ID properties (`obj["key"]`). Keys are text of
  at most 63 bytes; values are bool, 32-bit int, float, str, bytes, IDs, and
  lists and dicts of those. A stored ID that was removed reads back as None.
- Registered properties (`bpy.props`) of property groups live in the same ID
  property storage as in the host: a property is "set" once it was assigned,
  `property_unset` forgets the value, and an unset property reads its default.
  Float properties hold single precision, as the host stores them.

Wrappers and data. As in the host, a Python object is only a wrapper around
data that lives elsewhere: every access to an ID, a collection item or a
struct-valued attribute makes a NEW wrapper. Wrappers of the same data are
equal (`==`, same hash: the data's address) but never identical, so code
must compare host objects with `==`, never with `is` or `id()`.

In the stand-in the data of a struct is its instance `__dict__`: every
wrapper of it shares that one dict, so all state (including the `_s_*`
bookkeeping) lives in the data and none in a wrapper. The rules for code
extending the stand-in:

- Keep state only in `self.__dict__` (or attributes set through it); never
  in `__slots__` or in tables keyed by `id(wrapper)`.
- Collections store whichever wrapper they were given; everything they hand
  out goes through `wrap()` (`IDCollection`, `PropCollection`, `StructList`
  already do). Attributes of a struct that hold structs are wrapped on every
  read by `bpy_struct.__getattribute__` (public names, not `_s_*` ones), so
  properties and `__dict__` entries need nothing extra.
- Inside the stand-in compare structs with `same(a, b)` (or `==`), never
  `is`; key tables by `key(struct)`.
"""
import itertools
import math
import traceback
import types

import numpy as np

# Fake, stable, unique addresses for as_pointer().
_addresses = itertools.count(0x7F3A00001000, 0x100)

_INT32_MIN = -(2 ** 31)
_INT32_MAX = 2 ** 31 - 1
MAX_NAME_BYTES = 63


def new_address():
    return next(_addresses)


def wrap(struct_):
    """A new wrapper of the data `struct_` wraps (see the module docstring)."""
    cls = type(struct_)
    wrapper = cls.__new__(cls)
    object.__setattr__(wrapper, "__dict__", object.__getattribute__(struct_, "__dict__"))
    return wrapper


def wrap_all(structs):
    return [wrap(s) for s in structs]


def same(a, b):
    """True when `a` and `b` wrap the same data (both structs)."""
    return (isinstance(a, bpy_struct) and isinstance(b, bpy_struct)
            and object.__getattribute__(a, "__dict__") is object.__getattribute__(b, "__dict__"))


def key(struct_):
    """A key for the data of a struct, the same for all of its wrappers, valid
    while the data lives."""
    return id(object.__getattribute__(struct_, "__dict__"))


def utf8_truncate(text, limit, path=False):
    """`text` cut to at most `limit` bytes of UTF-8, never inside a character
    (a file path is cut between bytes, its escapes counting one byte each)."""
    errors = "surrogateescape" if path else "strict"
    data = text.encode("utf-8", errors)
    if len(data) <= limit:
        return text
    return data[:limit].decode("utf-8", errors if path else "ignore")


_PATH_SUBTYPES = frozenset(("FILE_PATH", "DIR_PATH", "FILE_NAME"))


def host_text(value, what, path=False):
    """`value` when the host can store it: text is kept as UTF-8, so a lone
    surrogate raises TypeError as in the host (`what` leads the message);
    file paths also take the escapes (U+DC80 to U+DCFF) that stand for bytes
    of another encoding."""
    try:
        value.encode("utf-8", "surrogateescape" if path else "strict")
    except UnicodeEncodeError as error:
        raise TypeError("%s error assigning string, %s(%s)" % (what, type(error).__name__, error)) from None
    return value


def as_float32(value):
    """A Python float rounded to single precision (NaN and infinities kept)."""
    return float(np.float32(value))


class _PropertyDeferred:
    """What the `bpy.props` functions return: the definition of a property,
    turned into a working property when its class is registered (or when it
    is assigned to a registered host type)."""

    __slots__ = ("function", "keywords")

    def __init__(self, function, keywords):
        self.function = function
        self.keywords = keywords

    def __repr__(self):
        return "<_PropertyDeferred, %s, %r>" % (self.function.__name__, self.keywords)


try:
    from annotationlib import get_annotations as _get_annotations
except ImportError:            # before Python 3.14
    _get_annotations = None


def own_annotations(klass):
    """The annotations a class body declared (not its bases'). From Python
    3.14 they are evaluated lazily: the class namespace holds no
    `__annotations__` while the class is made, so they are asked for."""
    if _get_annotations is None:
        return dict(klass.__dict__.get("__annotations__", {}))
    return dict(_get_annotations(klass))


# --------------------------------------------------------------------------
# Structs


class RNAMeta(type):
    """Turns property definitions into working properties.

    Classes of the stand-in itself (`_s_builtin = True` in the class body)
    convert their annotated and assigned definitions at once; add-on classes
    convert theirs in `bpy.utils.register_class`. Assigning a definition to a
    class later (`bpy.types.Scene.quillmere = PointerProperty(...)`) adds the
    property to it, and `del` removes it again.
    """

    def __init__(cls, name, bases, namespace):
        super().__init__(name, bases, namespace)
        type.__setattr__(cls, "_s_own_props", {})
        if namespace.get("_s_builtin"):
            definitions = own_annotations(cls)
            for key, value in namespace.items():
                if isinstance(value, _PropertyDeferred):
                    definitions[key] = value
            for key, value in definitions.items():
                if isinstance(value, _PropertyDeferred):
                    cls._s_install(key, value, builtin=True)

    def __setattr__(cls, name, value):
        if isinstance(value, _PropertyDeferred):
            cls._s_install(name, value, builtin=False)
        else:
            type.__setattr__(cls, name, value)

    def __delattr__(cls, name):
        cls.__dict__["_s_own_props"].pop(name, None)
        type.__delattr__(cls, name)

    def _s_install(cls, name, deferred, builtin):
        prop = make_property(name, deferred, builtin)
        type.__setattr__(cls, name, prop)
        cls.__dict__["_s_own_props"][name] = prop

    def _s_properties(cls):
        """Name to property over the class and its bases, base first."""
        merged = {}
        for klass in reversed(cls.__mro__):
            own = klass.__dict__.get("_s_own_props")
            if own:
                merged.update(own)
        return merged


_FREE_NAMES = frozenset(("__class__", "__dict__", "_s_removed", "_s_type_name"))

_UNSET = object()


class bpy_struct(metaclass=RNAMeta):
    """Base of every host object."""

    _s_builtin = True
    _s_idprops_supported = False

    def __init__(self):
        d = self.__dict__
        d["_s_removed"] = False
        d["_s_address"] = new_address()
        d["_s_idprops"] = {}      # ID properties, and registered property values
        d["_s_values"] = {}       # values of the stand-in's built-in properties
        d["_s_children"] = {}     # property groups and collections owned here
        d["_s_owner"] = None      # owning struct (property groups, items)
        d["_s_attr"] = ""         # attribute of the owner that holds this struct

    # -- freed data ----------------------------------------------------------

    def __getattribute__(self, name):
        if name not in _FREE_NAMES and object.__getattribute__(self, "__dict__").get("_s_removed"):
            raise ReferenceError("StructRNA of type %s has been removed" % type(self).__name__)
        value = object.__getattribute__(self, name)
        if name[0] != "_" and isinstance(value, bpy_struct):
            return wrap(value)
        return value

    # -- wrappers ------------------------------------------------------------

    def __eq__(self, other):
        if not isinstance(other, bpy_struct):
            return NotImplemented
        return object.__getattribute__(self, "__dict__") is object.__getattribute__(other, "__dict__")

    def __hash__(self):
        return hash(object.__getattribute__(self, "__dict__")["_s_address"])

    def __setattr__(self, name, value):
        if self.__dict__.get("_s_removed"):
            raise ReferenceError("StructRNA of type %s has been removed" % type(self).__name__)
        if name.startswith("_") or hasattr(type(self), name):
            object.__setattr__(self, name, value)
            return
        raise AttributeError("bpy_struct: attribute \"%s\" from \"%s\" is read-only or does not exist"
                             % (name, type(self).__name__))

    def _s_invalidate(self):
        """Marks this struct and everything it owns as freed."""
        d = self.__dict__
        if d["_s_removed"]:
            return
        d["_s_removed"] = True
        for child in d["_s_children"].values():
            child._s_invalidate()

    def __repr__(self):
        d = object.__getattribute__(self, "__dict__")
        if d.get("_s_removed"):
            return "<bpy_struct, %s invalid>" % type(self).__name__
        return "bpy.types.%s(%#x)" % (type(self).__name__, d["_s_address"])

    # -- identity ------------------------------------------------------------

    def as_pointer(self):
        return self._s_address

    @property
    def id_data(self):
        struct_ = self
        while struct_._s_owner is not None:
            struct_ = struct_._s_owner
        return struct_ if getattr(struct_, "_s_is_id", False) else None

    @property
    def bl_rna(self):
        return type(self)

    # -- registered properties -----------------------------------------------

    def _s_property(self, name, caller):
        prop = type(self)._s_properties().get(name)
        if prop is None:
            raise TypeError("bpy_struct.%s(\"%s\") not found" % (caller, name))
        return prop

    def is_property_set(self, property, ghost=True):
        return self._s_property(property, "is_property_set").is_set(self)

    def property_unset(self, property):
        self._s_property(property, "property_unset").unset(self)

    def is_property_readonly(self, property):
        return self._s_property(property, "is_property_readonly").readonly

    def path_from_id(self, property=""):
        parts = []
        struct_ = self
        while struct_._s_owner is not None:
            owner = struct_._s_owner
            attr = struct_._s_attr
            collection = owner._s_children.get(attr)
            if isinstance(collection, PropCollection):
                attr = "%s[%d]" % (attr, collection._s_items.index(struct_))
            parts.append(attr)
            struct_ = owner
        path = ".".join(reversed(parts))
        if property:
            self._s_property(property, "path_from_id")
            path = property if not path else path + "." + property
        if not getattr(struct_, "_s_is_id", False):
            raise ValueError("%s.path_from_id() found, but does not support path creation"
                             % type(self).__name__)
        return path

    # -- ID properties -------------------------------------------------------

    def _s_check_idprops(self):
        if not self._s_idprops_supported:
            raise TypeError("bpy_struct[key]: this type doesn't support IDProperties")

    def __getitem__(self, key):
        self._s_check_idprops()
        _check_key(key)
        try:
            return _read_idprop(self._s_idprops[key])
        except KeyError:
            raise KeyError("bpy_struct[key]: key \"%s\" not found" % key) from None

    def __setitem__(self, key, value):
        self._s_check_idprops()
        _check_key(key)
        if len(key.encode("utf-8")) > MAX_NAME_BYTES:
            raise KeyError("the length of IDProperty names is limited to 63 characters")
        self._s_idprops[key] = _to_idprop(value)

    def __delitem__(self, key):
        self._s_check_idprops()
        _check_key(key)
        try:
            del self._s_idprops[key]
        except KeyError:
            raise KeyError("bpy_struct[key]: key \"%s\" not found" % key) from None

    def __contains__(self, key):
        self._s_check_idprops()
        _check_key(key)
        return key in self._s_idprops

    def get(self, key, default=None):
        self._s_check_idprops()
        _check_key(key)
        if key in self._s_idprops:
            return _read_idprop(self._s_idprops[key])
        return default

    def pop(self, key, default=_UNSET):
        self._s_check_idprops()
        _check_key(key)
        if key in self._s_idprops:
            return _read_idprop(self._s_idprops.pop(key))
        if default is _UNSET:
            raise KeyError("key \"%s\" not found" % key)
        return default

    def keys(self):
        self._s_check_idprops()
        return list(self._s_idprops.keys())

    def values(self):
        self._s_check_idprops()
        return [_read_idprop(v) for v in self._s_idprops.values()]

    def items(self):
        self._s_check_idprops()
        return [(k, _read_idprop(v)) for k, v in self._s_idprops.items()]


def _check_key(key):
    if not isinstance(key, str):
        raise TypeError("bpy_struct[key]: only strings are allowed as keys of ID properties")


def _to_idprop(value):
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (int, np.integer)):
        value = int(value)
        if not _INT32_MIN <= value <= _INT32_MAX:
            raise OverflowError("Python int too large to convert to C int")
        return value
    if isinstance(value, (float, np.floating)):
        return float(value)
    if isinstance(value, (str, bytes)):
        return value
    if isinstance(value, bpy_struct) and getattr(value, "_s_is_id", False):
        return value
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            _check_key(k)
            out[k] = _to_idprop(v)
        return out
    if isinstance(value, (list, tuple, np.ndarray)):
        return [_to_idprop(v) for v in (value.tolist() if isinstance(value, np.ndarray) else value)]
    raise TypeError("bpy_struct[key] = val: invalid type %s for an ID property" % type(value).__name__)


def _read_idprop(value):
    if isinstance(value, bpy_struct):
        return None if value.__dict__["_s_removed"] else wrap(value)
    return value


# --------------------------------------------------------------------------
# Properties


def make_property(name, deferred, builtin):
    kind = deferred.function.__name__
    cls = _PROPERTY_KINDS.get(kind)
    if cls is None:
        raise TypeError("unsupported property definition %s" % kind)
    return cls(name, dict(deferred.keywords), builtin)


def _check_callback(function, keyword, count):
    """As the host checks a property callback: a Python function (not any
    callable) taking exactly `count` positional arguments."""
    if function is None:
        return
    if not isinstance(function, types.FunctionType):
        raise TypeError("%s keyword: expected a function type, not a %s" % (keyword, type(function).__name__))
    taken = function.__code__.co_argcount
    if taken != count:
        raise TypeError("%s keyword: expected a function taking %d arguments, not %d" % (keyword, count, taken))


class RNAProperty:
    """A typed property of a struct; reads its default while unset."""

    readonly = False
    _allowed = frozenset(("name", "description", "default", "options", "override", "tags",
                          "subtype", "update", "get", "set", "translation_context"))

    def __init__(self, name, keywords, builtin):
        unknown = set(keywords) - self._allowed
        if unknown:
            raise TypeError("%s: unexpected keyword argument(s) %s"
                            % (type(self).__name__, ", ".join(sorted(unknown))))
        self.name = name
        self.builtin = builtin
        self.keywords = keywords
        self.update = keywords.get("update")
        self.getter = keywords.get("get")
        self.setter = keywords.get("set")
        for keyword, count in (("update", 2), ("get", 1), ("set", 2)):
            _check_callback(keywords.get(keyword), keyword, count)
        self.default = self.coerce(keywords["default"]) if "default" in keywords else self.zero()

    # storage ---------------------------------------------------------------

    def _store(self, inst):
        return inst._s_values if self.builtin else inst._s_idprops

    def is_set(self, inst):
        return True if self.builtin else self.name in inst._s_idprops

    def unset(self, inst):
        self._store(inst).pop(self.name, None)

    def raw(self, inst):
        return self._store(inst).get(self.name, self.default)

    # access ----------------------------------------------------------------

    def __get__(self, inst, owner):
        if inst is None:
            return self
        if self.getter is not None:
            return self.from_getter(self.getter(inst), inst)
        return self.present(inst, self.raw(inst))

    def __set__(self, inst, value):
        if self.readonly:
            raise AttributeError("bpy_struct: attribute \"%s\" from \"%s\" is read-only"
                                 % (self.name, type(inst).__name__))
        value = self.coerce(value, inst)
        if self.setter is not None:
            self.setter(inst, self.to_setter(value, inst))
        else:
            self._store(inst)[self.name] = value
        if self.update is not None:
            # As in the host, an error of the callback is printed with its
            # traceback and does not reach the assignment, which stands.
            import bpy
            try:
                self.update(inst, bpy.context)
            except Exception:
                traceback.print_exc()

    # per kind --------------------------------------------------------------

    def zero(self):
        return None

    def coerce(self, value, inst=None):
        return value

    def present(self, inst, value):
        return value

    def from_getter(self, value, inst):
        return self.coerce(value, inst)

    def to_setter(self, value, inst):
        return value

    def _type_error(self, value, expected):
        return TypeError("bpy_struct: item.attr = val: %s expected %s, not %s"
                         % (self.name, expected, type(value).__name__))


class BoolProp(RNAProperty):
    def zero(self):
        return False

    def coerce(self, value, inst=None):
        if isinstance(value, (bool, np.bool_)):
            return bool(value)
        if isinstance(value, int) and value in (0, 1):
            return bool(value)
        raise self._type_error(value, "True/False or 0/1")


class IntProp(RNAProperty):
    _allowed = RNAProperty._allowed | {"min", "max", "soft_min", "soft_max", "step"}

    def __init__(self, name, keywords, builtin):
        self.min = keywords.get("min", _INT32_MIN)
        self.max = keywords.get("max", _INT32_MAX)
        super().__init__(name, keywords, builtin)

    def zero(self):
        return min(max(0, self.min), self.max)

    def coerce(self, value, inst=None):
        if isinstance(value, (float, np.floating, str)) or not hasattr(value, "__index__"):
            raise self._type_error(value, "an int")
        value = int(value.__index__())
        if not _INT32_MIN <= value <= _INT32_MAX:
            raise OverflowError("%s: Python int too large to convert to C int" % self.name)
        return min(max(value, self.min), self.max)


def _to_float(prop, value):
    if isinstance(value, (str, bytes)) or not isinstance(value, (int, float, np.number)):
        try:
            value = value.__float__()
        except (AttributeError, TypeError):
            raise prop._type_error(value, "a float") from None
    return float(value)


class FloatProp(RNAProperty):
    _allowed = RNAProperty._allowed | {"min", "max", "soft_min", "soft_max", "step",
                                       "precision", "unit"}

    def __init__(self, name, keywords, builtin):
        self.min = keywords.get("min", -math.inf)
        self.max = keywords.get("max", math.inf)
        super().__init__(name, keywords, builtin)

    def zero(self):
        return min(max(0.0, self.min), self.max)

    def coerce(self, value, inst=None):
        value = _to_float(self, value)
        if not math.isnan(value):
            value = min(max(value, self.min), self.max)
        return as_float32(value)


class StringProp(RNAProperty):
    _allowed = RNAProperty._allowed | {"maxlen", "search", "search_options"}

    def zero(self):
        return ""

    def coerce(self, value, inst=None):
        if not isinstance(value, str):
            raise self._type_error(value, "a string type")
        path = self.keywords.get("subtype") in _PATH_SUBTYPES
        owner = "%s." % type(inst).__name__ if inst is not None else ""
        host_text(value, "bpy_struct: item.attr = val: %s%s" % (owner, self.name), path)
        maxlen = self.keywords.get("maxlen", 0)
        if maxlen:
            value = utf8_truncate(value, maxlen - 1, path)
        return value


class EnumProp(RNAProperty):
    """Static items are checked on every assignment; an item callable
    `items(self, context)` is asked at each assignment."""

    _allowed = RNAProperty._allowed | {"items"}

    def __init__(self, name, keywords, builtin):
        items = keywords.get("items")
        if items is None:
            raise TypeError("EnumProperty(...): required keyword \"items\" missing")
        if callable(items):
            _check_callback(items, "items", 2)
        self.items = items if callable(items) else [tuple(i) for i in items]
        if "default" not in keywords and not callable(items) and self.items:
            keywords = dict(keywords, default=self.items[0][0])
        super().__init__(name, keywords, builtin)

    def _items(self, inst):
        if callable(self.items):
            import bpy
            return [tuple(i) for i in (self.items(inst, bpy.context) or [])]
        return self.items

    def zero(self):
        return ""

    def identifiers(self, inst=None):
        return [i[0] for i in self._items(inst)]

    def _number(self, item, index):
        return item[4] if len(item) > 4 else (item[3] if len(item) == 4 and isinstance(item[3], int) else index)

    def coerce(self, value, inst=None):
        if not isinstance(value, str):
            raise self._type_error(value, "a string enum")
        if inst is None and callable(self.items):
            return value    # a default of dynamic items is checked when read
        ids = self.identifiers(inst)
        if value not in ids:
            raise TypeError("bpy_struct: item.attr = val: enum \"%s\" not found in (%s)"
                            % (value, ", ".join("'%s'" % i for i in ids)))
        return value

    def from_getter(self, value, inst):
        for index, item in enumerate(self._items(inst)):
            if self._number(item, index) == value:
                return item[0]
        return ""

    def to_setter(self, value, inst):
        for index, item in enumerate(self._items(inst)):
            if item[0] == value:
                return self._number(item, index)
        return 0


class PropArray:
    """A fixed-size numeric array property as the host hands it out: indexable,
    iterable; item assignment writes the property. As in the host it equals
    only an array of the same property of the same data, never a tuple or a
    list: compare `tuple(array)` with a tuple."""

    __slots__ = ("_owner", "_prop")

    def __init__(self, owner, prop):
        self._owner = owner
        self._prop = prop

    def _values(self):
        return self._prop.raw(self._owner)

    def __len__(self):
        return self._prop.size

    def __iter__(self):
        return iter(self._values())

    def __getitem__(self, index):
        return self._values()[index]

    def __setitem__(self, index, value):
        values = list(self._values())
        if isinstance(index, slice):
            values[index] = list(value)
        else:
            values[index] = value
        setattr(self._owner, self._prop.name, values)

    def __eq__(self, other):
        if not isinstance(other, PropArray):
            return NotImplemented
        return same(self._owner, other._owner) and self._prop.name == other._prop.name

    def __hash__(self):
        return hash((key(self._owner), self._prop.name))

    def to_tuple(self):
        return tuple(self._values())

    def __repr__(self):
        return "bpy_prop_array(%r)" % (tuple(self._values()),)


class ComputedArray:
    """A read-only array property whose values the owner computes
    (`read(owner)` gives the tuple), handed out as a PropArray."""

    readonly = True

    def __init__(self, name, size, read):
        self.name = name
        self.size = size
        self._read = read

    def raw(self, owner):
        return self._read(owner)


class FloatVectorProp(FloatProp):
    _allowed = FloatProp._allowed | {"size"}

    def __init__(self, name, keywords, builtin):
        self.size = int(keywords.get("size", 3))
        super().__init__(name, keywords, builtin)

    def zero(self):
        return (FloatProp.zero(self),) * self.size

    def coerce(self, value, inst=None):
        try:
            values = list(value)
        except TypeError:
            raise self._type_error(value, "a sequence of %d floats" % self.size) from None
        if len(values) != self.size:
            raise ValueError("bpy_struct: item.attr = val: %s sequences of dimension 0 should contain"
                             " %d items, not %d" % (self.name, self.size, len(values)))
        return tuple(FloatProp.coerce(self, v) for v in values)

    def present(self, inst, value):
        return PropArray(inst, self)


class PointerProp(RNAProperty):
    """A pointer to an ID (settable, None allowed; reads None once the ID is
    removed) or to a property group (read-only, made on first access). An
    ID property refuses an ID embedded in another (a scene's own compositor
    tree) with the host's RuntimeError."""

    _allowed = RNAProperty._allowed | {"type", "poll"}

    def __init__(self, name, keywords, builtin):
        self.type = keywords.get("type")
        if not isinstance(self.type, type) or not issubclass(self.type, bpy_struct):
            raise TypeError("PointerProperty(...): expected a registered type, not %r" % (self.type,))
        self.group = not getattr(self.type, "_s_is_id", False)
        if self.group:
            _require_registered(self.type, "PointerProperty")
        self.readonly = self.group
        super().__init__(name, keywords, builtin)

    def is_set(self, inst):
        if self.group:
            child = inst._s_children.get(self.name)
            return child is not None and bool(child._s_idprops)
        return RNAProperty.is_set(self, inst)

    def unset(self, inst):
        if self.group:
            child = inst._s_children.pop(self.name, None)
            if child is not None:
                child._s_invalidate()
        else:
            RNAProperty.unset(self, inst)

    def coerce(self, value, inst=None):
        if value is None:
            return None
        if not isinstance(value, self.type):
            raise self._type_error(value, "a %s type" % self.type.__name__)
        value.as_pointer()  # a removed ID raises ReferenceError here
        if not self.builtin and getattr(value, "is_embedded_data", False):
            raise RuntimeError("Error: RNA_property_pointer_set: cannot assign an embedded ID to an IDProperty\n")
        return value

    def present(self, inst, value):
        if self.group:
            child = inst._s_children.get(self.name)
            if child is None:
                child = self.type._s_create(inst, self.name)
                inst._s_children[self.name] = child
            return child
        return _read_idprop(value)


class CollectionProp(RNAProperty):
    readonly = True
    _allowed = RNAProperty._allowed | {"type"}

    def __init__(self, name, keywords, builtin):
        self.type = keywords.get("type")
        if not isinstance(self.type, type) or not issubclass(self.type, bpy_struct):
            raise TypeError("CollectionProperty(...): expected a registered type, not %r" % (self.type,))
        _require_registered(self.type, "CollectionProperty")
        super().__init__(name, keywords, builtin)

    def is_set(self, inst):
        child = inst._s_children.get(self.name)
        return child is not None and len(child._s_items) > 0

    def unset(self, inst):
        child = inst._s_children.get(self.name)
        if child is not None:
            child.clear()

    def present(self, inst, value):
        child = inst._s_children.get(self.name)
        if child is None:
            child = PropCollection(inst, self.name, self.type)
            inst._s_children[self.name] = child
        return child


def _require_registered(cls, what):
    if not cls.__dict__.get("_s_registered", False) and not cls.__dict__.get("_s_builtin", False):
        raise TypeError("%s(...): type %s is not registered" % (what, cls.__name__))


_PROPERTY_KINDS = {
    "BoolProperty": BoolProp,
    "IntProperty": IntProp,
    "FloatProperty": FloatProp,
    "StringProperty": StringProp,
    "EnumProperty": EnumProp,
    "FloatVectorProperty": FloatVectorProp,
    "PointerProperty": PointerProp,
    "CollectionProperty": CollectionProp,
}


# --------------------------------------------------------------------------
# Collections of property groups


class PropCollection:
    """The items of a CollectionProperty: `add`, `remove(index)`, `clear`,
    `move(from, to)`, `find(name)`, `get(name)`, indexing by position or name,
    `len`, iteration, `in` by name. Removed items become freed structs."""

    def __init__(self, owner, attr, item_type):
        self._s_owner = owner
        self._s_attr = attr
        self._s_type = item_type
        self._s_items = []

    def _s_live(self):
        self._s_owner.as_pointer()   # raises ReferenceError when the owner is gone
        return self._s_items

    def _s_invalidate(self):
        for item in self._s_items:
            item._s_invalidate()

    @property
    def id_data(self):
        return self._s_owner.id_data

    def add(self):
        items = self._s_live()
        item = self._s_type._s_create(self._s_owner, self._s_attr)
        items.append(item)
        return wrap(item)

    def _index(self, index, what):
        items = self._s_live()
        if isinstance(index, bool) or not isinstance(index, int):
            raise TypeError("bpy_prop_collection.%s(): expected an int index" % what)
        if not -len(items) <= index < len(items):
            raise IndexError("bpy_prop_collection.%s(): index %d out of range (size %d)"
                             % (what, index, len(items)))
        return index % len(items)

    def remove(self, index):
        item = self._s_items.pop(self._index(index, "remove"))
        item._s_invalidate()

    def clear(self):
        items = self._s_live()
        for item in items:
            item._s_invalidate()
        items.clear()

    def move(self, from_index, to_index):
        a = self._index(from_index, "move")
        b = self._index(to_index, "move")
        item = self._s_items.pop(a)
        self._s_items.insert(b, item)

    def find(self, key):
        for index, item in enumerate(self._s_live()):
            if item.name == key:
                return index
        return -1

    def get(self, key, default=None):
        index = self.find(key)
        return wrap(self._s_items[index]) if index >= 0 else default

    def __len__(self):
        return len(self._s_live())

    def __iter__(self):
        return iter(wrap_all(self._s_live()))

    def __getitem__(self, key):
        items = self._s_live()
        if isinstance(key, str):
            index = self.find(key)
            if index < 0:
                raise KeyError("bpy_prop_collection[key]: key \"%s\" not found" % key)
            return wrap(items[index])
        if isinstance(key, slice):
            return wrap_all(items[key])
        if not -len(items) <= key < len(items):
            raise IndexError("bpy_prop_collection[index]: index %d out of range, size %d"
                             % (key, len(items)))
        return wrap(items[key])

    def __contains__(self, key):
        if not isinstance(key, str):
            raise TypeError("bpy_prop_collection.__contains__: expected a string or a tuple of strings")
        return self.find(key) >= 0

    def keys(self):
        return [item.name for item in self._s_live()]

    def values(self):
        return wrap_all(self._s_live())

    def items(self):
        return [(item.name, wrap(item)) for item in self._s_live()]

    def __repr__(self):
        return "bpy_prop_collection(%s, %d items)" % (self._s_type.__name__, len(self._s_items))
