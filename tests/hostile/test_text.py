"""Hostile text at every entry point that takes names, labels, modes or other
text: lone surrogates (which do not encode as UTF-8), NUL characters, very
long text, text that looks like the module's own markers, and values that are
no text at all.

`TEXTS` is the table of hostile values; each entry point below takes every
value and must answer as its rule says: text is handled as Python text
(a lone surrogate included) wherever the module only compares or joins it,
and refused with a clear exception where the host cannot store it; a value
that is no text is refused with a clear exception. A new entry point that
takes text adds a test over `TEXTS` here.
"""
import bpy
import numpy as np
import pytest

from hostile.harness import CLEAR, Boom, Raising, encodes, outcome, refused

from quillmere2.core import doc_labels, document, feed_semantics, gpu_lockout
from quillmere2.gpu import display_transform as dt
from quillmere2.gpu import textures, upload_cache

ocio = pytest.importorskip("PyOpenColorIO")

PREFIX, SUFFIX = doc_labels.COMPOSITE_PREFIX, doc_labels.COMPOSITE_SUFFIX

TEXTS = {
    "lone high surrogate": "\ud800",
    "lone low surrogate inside": "Doc\udfffument",
    "surrogate pair halves reversed": "\udc00\ud800",
    "NUL": "Doc\0ument",
    "empty": "",
    "spaces": "   ",
    "long": "L" * 100000,
    "markers only": PREFIX + SUFFIX,
    "markers around a surrogate": PREFIX + "\ud83d" + SUFFIX,
    "markers twice": PREFIX + PREFIX + "A" + SUFFIX + SUFFIX,
    "right to left": "\u202eDoc",
    "astral": "\U0001F600",
}
NOT_TEXT = {"None": None, "bytes": b"Doc", "int": 5, "list": ["Doc"], "raising object": Raising()}
ALL = {**TEXTS, **NOT_TEXT}


def friendly(text):
    if text.startswith(PREFIX):
        text = text[len(PREFIX):]
    if text.endswith(SUFFIX):
        text = text[: len(text) - len(SUFFIX)]
    return text


@pytest.mark.parametrize("value", ALL, ids=list(ALL))
def test_labels_are_python_text(value):
    value = ALL[value]
    for call, expect in ((doc_labels.friendly_name, friendly),
                         (doc_labels.composite_name, lambda t: friendly(t) + SUFFIX)):
        if isinstance(value, str):
            assert call(value) == expect(value)
        else:
            assert isinstance(refused(call, value), TypeError)


@pytest.mark.parametrize("value", ALL, ids=list(ALL))
def test_unique_document_name(value):
    value = ALL[value]
    scene = bpy.context.scene
    taken = scene.quillmere.documents.add()
    taken.name = "Document"
    if not isinstance(value, str):
        assert isinstance(refused(doc_labels.unique_document_name, scene, value), TypeError)
        return
    base = friendly(value.strip()) or "Document"
    got = doc_labels.unique_document_name(scene, value)
    assert got == (base if base != "Document" else "Document 2")


@pytest.mark.parametrize("value", ALL, ids=list(ALL))
def test_new_document_with_any_name(value):
    # A name the host cannot give an image is refused, and no half-made
    # document stays behind.
    value = ALL[value]
    before = len(bpy.context.scene.quillmere.documents), len(bpy.data.images)
    got = outcome(document.new_document, bpy.context, value, 4, 4)
    if got[0] == "ok":
        dc = got[1]
        assert isinstance(value, str)
        assert dc.name and dc.composite is not None
        if encodes(value) and len(value) < 40 and PREFIX not in value:     # the host shortens long names
            assert dc.composite.name == doc_labels.composite_name(dc.name)
            assert dc.name == (value.strip() or "Document")
        return
    assert not (isinstance(value, str) and encodes(value) and len(value) < 1000)
    assert (len(bpy.context.scene.quillmere.documents), len(bpy.data.images)) == before


@pytest.mark.parametrize("value", ALL, ids=list(ALL))
def test_rename_buffer_keeps_the_tables_in_step(value):
    value = ALL[value]
    image = bpy.data.images.new("layer", 2, 2)
    textures.set_solid("layer", (1, 0, 0, 1))
    got = outcome(doc_labels.rename_buffer, image, value)
    # Whatever the host did with the name, the table follows the image's name.
    assert list(textures._solid_colors) == [image.name]
    if got[0] == "raised":
        assert image.name == "layer"


@pytest.mark.parametrize("value", ALL, ids=list(ALL))
def test_image_name_tables(value):
    value = ALL[value]
    try:
        hash(value)
    except Exception:  # noqa: BLE001 - no table key
        assert refused(textures.set_solid, value, (1, 0, 0, 1))
        return
    textures.set_solid(value, (0.25, 0.5, 0.75, 1.0))
    assert textures.is_solid(value) and not textures.has_override(value)
    image = type("Image", (), {"name": value, "size": (1, 1)})()
    texture = upload_cache.texture_for_image(image)
    assert np.asarray(texture.read(), np.float32).ravel().tolist() == [0.25, 0.5, 0.75, 1.0]
    textures.invalidate(value)
    assert not textures.is_solid(value)


@pytest.mark.parametrize("value", ALL, ids=list(ALL))
def test_flat_colour_components_as_text(value):
    value = ALL[value]
    try:
        expected = float(value)
    except Exception:  # noqa: BLE001 - not a number
        expected = None
    got = outcome(textures.set_solid, "flat", (value, 0, 0, 1))
    if expected is None:
        assert got[0] == "raised" and not textures.is_solid("flat")
    else:
        assert got[0] == "ok" and textures._solid_colors["flat"][0] == expected


@pytest.mark.parametrize("value", ALL, ids=list(ALL))
def test_preview_mode(value):
    # A mode that is neither "NORMAL" nor "DEPTH" is a raw preview.
    pixels = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
    got = outcome(feed_semantics.preview_pixels, pixels, ALL[value])
    if isinstance(ALL[value], Raising):
        assert got[0] == "raised"
        return
    expected = pixels.copy()
    expected[..., 3] = 1
    np.testing.assert_array_equal(got[1], expected)


@pytest.fixture
def colour_config():
    previous = ocio.GetCurrentConfig()
    ocio.SetCurrentConfig(ocio.Config.CreateFromStream("""ocio_profile_version: 2
roles:
  scene_linear: linear
  default: linear
displays:
  sRGB:
    - !<View> {name: Standard, colorspace: linear}
colorspaces:
  - !<ColorSpace>
    name: linear
"""))
    dt.clear()
    yield
    dt.clear()
    ocio.SetCurrentConfig(previous)


@pytest.mark.parametrize("value", ALL, ids=list(ALL))
def test_view_and_display_names(colour_config, capsys, value):
    # An unknown view, text that does not encode among them, is named in the
    # refusal; a display the colour library cannot read is refused by it.
    value = ALL[value]
    pixels = np.full((2, 2, 4), 0.5, np.float32)
    raising = isinstance(value, Raising)
    for refuse_gpu in (False, True):
        with (gpu_lockout.cpu_only() if refuse_gpu else _nothing()):
            error = refused(dt.convert, pixels, value)
            assert isinstance(error, Boom if raising else ValueError)
            if isinstance(value, str):
                assert str(error) == "View transform is unavailable in this OCIO configuration: " + value
            got = outcome(dt.convert, pixels, "Standard", value, allowed=CLEAR)
            # An empty display is the default one.
            assert got[0] == ("ok" if not raising and (not value or value == "sRGB") else "raised")
    assert capsys.readouterr().out == ""


class _nothing:
    def __enter__(self):
        return None

    def __exit__(self, *exc):
        return False


@pytest.mark.parametrize("value", ALL, ids=list(ALL))
def test_rendering_flag_takes_the_truth_of_any_value(value):
    value = ALL[value]
    try:
        truth = bool(value)
    except Exception:  # noqa: BLE001 - no truth value
        truth = None
    try:
        got = outcome(gpu_lockout.set_rendering, value)
        if truth is None:
            assert got[0] == "raised"
        else:
            assert gpu_lockout.gpu_allowed() is (not truth)
    finally:
        gpu_lockout.set_rendering(False)
