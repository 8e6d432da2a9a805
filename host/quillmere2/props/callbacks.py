"""The update hook that property callbacks end with. In the add-on it asks
for a new composite; here it only records its calls."""

calls = []


def on_update(item, context):
    calls.append(item)


try:
    import bpy
    bpy.testing.on_reset(calls.clear)
except (ImportError, AttributeError):
    pass
