"""bpy.utils: class registration."""
from ._rna import _PropertyDeferred, own_annotations
from .types import PropertyGroup


def register_class(cls):
    """Registers an add-on class. A PropertyGroup subclass gets its annotated
    (or assigned) property definitions turned into working properties; the
    types its pointers and collections name must be registered first."""
    if not isinstance(cls, type):
        raise TypeError("register_class(...): expected a class, not %r" % (cls,))
    if cls.__dict__.get("_s_registered"):
        raise ValueError("register_class(...): already registered as a subclass '%s'" % cls.__name__)
    installed = []
    if issubclass(cls, PropertyGroup):
        definitions = cls.__dict__.get("_s_definitions")
        if definitions is None:
            definitions = _definitions(cls)
            type.__setattr__(cls, "_s_definitions", definitions)
        try:
            for name, definition in definitions.items():
                cls._s_install(name, definition, builtin=False)
                installed.append(name)
        except Exception:
            for name in installed:
                delattr(cls, name)
            raise
    type.__setattr__(cls, "_s_registered", True)
    type.__setattr__(cls, "_s_installed", installed)


def _definitions(cls):
    """The property definitions of a class and of its mixins, in order."""
    definitions = {}
    for klass in reversed(cls.__mro__):
        if klass.__dict__.get("_s_builtin") or klass in (PropertyGroup, object):
            continue
        if klass is not cls and issubclass(klass, PropertyGroup):
            continue      # a registered base brings its own properties
        definitions.update({k: v for k, v in klass.__dict__.items()
                            if isinstance(v, _PropertyDeferred)})
        definitions.update({k: v for k, v in own_annotations(klass).items()
                            if isinstance(v, _PropertyDeferred)})
    return definitions


def unregister_class(cls):
    if not cls.__dict__.get("_s_registered"):
        raise RuntimeError("unregister_class(...): missing bl_rna attribute from '%s' instance"
                           " (may not be registered)" % cls.__name__)
    for name in cls.__dict__.get("_s_installed", ()):
        if name in cls.__dict__:
            delattr(cls, name)
    type.__setattr__(cls, "_s_registered", False)
    type.__setattr__(cls, "_s_installed", [])
