"""The GPU self test: `self_test` against the same steps written out in NumPy
over the same collaborators (tests/gpu/probe_rendition.py), in one run.

Both run the same GPU work (24 composites, three stroke buffers, their
readbacks) on the stand-in's software GPU, which dominates; what differs is
the array work around it (test images, differences, alpha extremes, the
straightened stroke), done in C++ by the module and in NumPy by the
rendition. Reports the best of several runs of each and checks that both
give the same table.

    QM_BUILD_DIR=build/<dir>/out/cp311 /usr/bin/python3 bench/bench_gpu_probe.py
"""
import os

from _common import best, tests_path  # first: it puts the build and the host stand-in on sys.path

tests_path("gpu")
os.environ.setdefault("MESA_SHADER_CACHE_DISABLE", "true")

import bpy  # noqa: E402
from quillmere2.gpu import gpu_probe  # noqa: E402

import probe_rendition  # noqa: E402

RUNS = 5


def main():
    bpy.testing.reset()
    gpu_probe.self_test()               # programs built once, outside the timing
    module_time, table = best(gpu_probe.self_test, RUNS)
    numpy_time, expected = best(probe_rendition.rendition, RUNS)
    if table != expected:
        raise SystemExit("the two tables differ:\n%r\n%r" % (table, expected))
    print("self_test          %.4f s" % module_time)
    print("NumPy rendition    %.4f s" % numpy_time)
    print("ratio (NumPy / module) %.2f; same table" % (numpy_time / module_time))


if __name__ == "__main__":
    main()
