"""The real-host job's side on the stand-in host, started by
`scripts/blender_job.sh` after the run inside Blender:

    /usr/bin/python3 tests/blender/standin.py --build DIR --results FILE

Runs the DRAWS and FACTS of every case file on the stand-in host (a fresh
stand-in for each, with the profile of the Blender version that made FILE and
the compatibility layer that version gets) and compares the results with Blender's: arrays within the
case file's TOLERANCE (1e-5 by default) for DRAWS, exactly for FACTS. Prints
one line per entry; exit status 1 when any differs or failed on either host.
"""
import os
import pickle
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def options():
    found = {"build": os.path.join(ROOT, "build", "cp311"), "results": None}
    argv = sys.argv[1:]
    for flag, value in zip(argv[::2], argv[1::2]):
        if flag not in ("--build", "--results"):
            raise SystemExit("standin.py: unknown argument %r" % flag)
        found[flag[2:]] = value
    if not found["results"] or len(argv) % 2:
        raise SystemExit("standin.py: --results FILE is required")
    return found


def profile_of(version):
    """The stand-in's profile for a Blender version: the newest profile not
    newer than it, the oldest one for anything older."""
    import bpy
    known = sorted(bpy.testing.PROFILES, key=lambda name: tuple(map(int, name.split("."))))
    chosen = known[0]
    for name in known:
        if tuple(map(int, name.split("."))) <= tuple(version[:2]):
            chosen = name
    return chosen


def like(version):
    """Sets the stand-in up as the given Blender version behaves: its
    profile, then the compatibility layer the real-host job installs there."""
    import bpy
    import compat
    bpy.testing.set_profile(profile_of(version))
    compat.install(supply=bpy.testing.hidden_call)


_largest = [0.0]   # the largest difference of numbers seen by the last comparison


def difference(blender, standin, tolerance):
    """None when the two results agree, else what differs."""
    if isinstance(blender, dict) and "error" in blender and len(blender) == 1:
        return "failed in Blender: %s" % blender["error"]
    if isinstance(blender, np.ndarray) or isinstance(standin, np.ndarray):
        a, b = np.asarray(blender), np.asarray(standin)
        if a.shape != b.shape:
            return "shapes %s (Blender) and %s (stand-in)" % (a.shape, b.shape)
        if a.dtype.kind in "fc" or b.dtype.kind in "fc":
            gap = np.abs(a.astype(np.float64) - b.astype(np.float64))
            both_nan = np.isnan(a.astype(np.float64)) & np.isnan(b.astype(np.float64))
            gap[both_nan] = 0.0
            worst = float(np.nanmax(gap, initial=0.0)) if gap.size else 0.0
            _largest[0] = max(_largest[0], worst)
            if np.isnan(gap).any() or worst > tolerance:
                return "largest difference %.3g (tolerance %.3g)" % (worst, tolerance)
            return None
        return None if np.array_equal(a, b) else "values differ"
    if isinstance(blender, dict) and isinstance(standin, dict):
        if set(blender) != set(standin):
            return "keys %s (Blender) and %s (stand-in)" % (sorted(blender), sorted(standin))
        for key in blender:
            found = difference(blender[key], standin[key], tolerance)
            if found:
                return "%s: %s" % (key, found)
        return None
    if isinstance(blender, (list, tuple)) and isinstance(standin, (list, tuple)):
        if len(blender) != len(standin):
            return "lengths %d (Blender) and %d (stand-in)" % (len(blender), len(standin))
        for index, (a, b) in enumerate(zip(blender, standin)):
            found = difference(a, b, tolerance)
            if found:
                return "[%d]: %s" % (index, found)
        return None
    if isinstance(blender, float) and isinstance(standin, float):
        return None if abs(blender - standin) <= tolerance else "%r (Blender) and %r (stand-in)" % (blender, standin)
    return None if blender == standin else "%r (Blender) and %r (stand-in)" % (blender, standin)


def main():
    opts = options()
    with open(opts["results"], "rb") as f:
        recorded = pickle.load(f)
    version, results = recorded["version"], recorded["results"]
    for path in (os.path.join(ROOT, "host"), os.path.abspath(opts["build"]), os.path.join(ROOT, "tests"),
                 os.path.join(ROOT, "tests", "gpu"), HERE):
        sys.path.insert(0, path)
    os.environ.setdefault("MESA_SHADER_CACHE_DISABLE", "true")
    import bpy
    import gpu
    import cases

    print("stand-in host set up like Blender %s (profile %s)" % (".".join(map(str, version)), profile_of(version)))
    failed = []
    for field in ("DRAWS", "FACTS"):
        for case, name, function in cases.entries(field):
            label = "%s %s: %s" % (field.lower()[:-1], case, name)
            tolerance = getattr(cases.modules()[case], "TOLERANCE", 1e-5) if field == "DRAWS" else 0.0
            bpy.testing.reset()
            gpu.testing.reset()
            like(version)
            _largest[0] = 0.0
            try:
                value = function()
            except Exception as error:  # noqa: B902 -- reported, then the next entry
                found = "failed on the stand-in: %s: %s" % (type(error).__name__, error)
            else:
                key = (case, field, name)
                found = difference(results[key], value, tolerance) if key in results else "not run in Blender"
            note = ": " + found if found else (" (largest difference %.2g)" % _largest[0] if _largest[0] else "")
            print("%s %s%s" % ("FAIL" if found else "same", label, note))
            if found:
                failed.append(label)
    print("%d compared with Blender, %d differ%s" % (
        len(cases.entries("DRAWS")) + len(cases.entries("FACTS")), len(failed),
        "".join("\n  " + f for f in failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
