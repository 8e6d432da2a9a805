"""quillmere2.core.output_grab: what counts as a result, and the capture of
an image's own float buffer."""
from ._common import image, remove, rgba


def capture_of_an_own_buffer():
    from quillmere2.core import output_grab as og
    made = image("qm job capture", rgba(51, 4, 6))
    try:
        return og.capture_pixels(made)
    finally:
        remove(made)


def results_and_sources():
    from quillmere2.core import output_grab as og
    made = image("qm fact result", rgba(52, 4, 4))
    try:
        return {"plain image": og.is_result(made), "none": og.is_result(None),
                "transient types": sorted(og._TRANSIENT)}
    finally:
        remove(made)


DRAWS = {"capture_pixels of an image's own buffer": capture_of_an_own_buffer}

FACTS = {"which images are results": results_and_sources}
