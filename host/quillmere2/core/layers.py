"""The layer tree of a document and fresh layer uids.

Layers are stored flat and bottom first. A layer that belongs to a group names
the group's `uid` in its `parent_uid`; an empty `parent_uid` means the top
level. `layer_tree(layers)` turns that into nodes (layer, children): children
is None for a single layer and a list of nodes (possibly empty) for a layer
of type "GROUP". Every level keeps the collection order, so it is bottom
first too.

Every layer appears exactly once. A `parent_uid` that names no group layer of
the collection or names the layer itself puts the layer at the top level, and
so does membership in a loop of groups (A in B, B in A); when several groups
share a uid, the first one holds the members.
"""
import uuid


def fresh_uid():
    """A new layer uid: 32 lower-case hex digits."""
    return uuid.uuid4().hex


def layer_tree(layers):
    items = list(layers)
    groups = {}
    for layer in items:
        if layer.layer_type == "GROUP" and layer.uid and layer.uid not in groups:
            groups[layer.uid] = layer

    def parent_of(layer):
        parent = groups.get(layer.parent_uid) if layer.parent_uid else None
        return None if parent is layer else parent

    def placed_parent(layer):
        # A group on a loop of groups stays at the top level; every other
        # layer goes under its parent, which then always reaches the top.
        parent = parent_of(layer)
        seen = set()
        ancestor = parent
        while ancestor is not None and id(ancestor) not in seen:
            if ancestor is layer:
                return None
            seen.add(id(ancestor))
            ancestor = parent_of(ancestor)
        return parent

    members = {id(group): [] for group in groups.values()}
    top = []
    for layer in items:
        parent = placed_parent(layer)
        (top if parent is None else members[id(parent)]).append(layer)

    def nodes(level):
        out = []
        for layer in level:
            if layer.layer_type == "GROUP":
                out.append((layer, nodes(members.get(id(layer), []))))
            else:
                out.append((layer, None))
        return out

    return nodes(top)
