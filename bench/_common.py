"""What the benchmarks share: the import paths and the timing loops.

Every benchmark runs as a script (`/usr/bin/python3 bench/bench_<module>.py`),
so this folder is first on `sys.path` and `import _common` finds this file.
Importing it puts the built package (QM_BUILD_DIR, or build/cp311 of the
checkout) and the host stand-in in front of everything else; `tests_path`
adds a folder of tests/ whose reference module a benchmark uses.

The timing loops take the least wall time over several calls. A call's time
covers the call alone: what it returns is released outside the timing.
"""
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get("QM_BUILD_DIR") or os.path.join(ROOT, "build", "cp311"))
HOST = os.path.join(ROOT, "host")
sys.path[:0] = [BUILD, HOST]


def tests_path(folder=""):
    """Make tests/<folder> importable, right behind the build and the host."""
    path = os.path.join(ROOT, "tests", folder) if folder else os.path.join(ROOT, "tests")
    if path not in sys.path:
        sys.path.insert(sys.path.index(HOST) + 1, path)


def best(fn, runs, setup=None):
    """Least time of `fn()` over `runs` calls, and what the last call returned.
    `setup()`, when given, runs before each call and is not timed."""
    times = []
    result = None
    for _ in range(runs):
        result = None                  # the previous call's result goes before the next timing
        if setup is not None:
            setup()
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def best_of(candidates, runs, keep=()):
    """Least time of each candidate over `runs` rounds, the candidates taking
    turns within a round so that a slow spell of the machine hits them alike.

    A candidate is (name, fn) or (name, fn, setup); setup() runs untimed
    before each call. Returns {name: seconds} and {name: what the last call
    returned} for the names in `keep` (other results are dropped at once)."""
    times = {candidate[0]: [] for candidate in candidates}
    results = {}
    for _ in range(runs):
        for name, fn, *setup in candidates:
            results.pop(name, None)
            if setup and setup[0] is not None:
                setup[0]()
            start = time.perf_counter()
            result = fn()
            times[name].append(time.perf_counter() - start)
            if name in keep:
                results[name] = result
            del result
    return {name: min(values) for name, values in times.items()}, results


def per_call(candidates, rounds, calls, argument, before=None):
    """Least time per call of each (name, fn) over `rounds` rounds of `calls`
    calls of fn(argument), the candidates taking turns within a round. A round
    is timed whole; with `before`, before() runs ahead of every call and each
    call is timed alone, so that before() stays out of the time."""
    times = {name: [] for name, _ in candidates}
    for _ in range(rounds):
        for name, fn in candidates:
            if before is None:
                start = time.perf_counter()
                for _ in range(calls):
                    fn(argument)
                total = time.perf_counter() - start
            else:
                total = 0.0
                for _ in range(calls):
                    before()
                    start = time.perf_counter()
                    fn(argument)
                    total += time.perf_counter() - start
            times[name].append(total / calls)
    return {name: min(values) for name, values in times.items()}


class Spent:
    """Seconds spent inside the functions it wrapped, added up; a benchmark
    subtracts them to time a path's own work apart from what it calls."""

    def __init__(self):
        self.seconds = 0.0

    def wrap(self, function):
        def timed(*args, **kw):
            start = time.perf_counter()
            try:
                return function(*args, **kw)
            finally:
                self.seconds += time.perf_counter() - start
        return timed


def print_rates(seconds, indent=""):
    """Print calls per second of each name in `seconds` (from per_call), then
    the ratio of the "numpy" time over the "module" time."""
    for name, each in seconds.items():
        print(indent + "%-8s %9.0f calls/s  (%.1f us a call)" % (name, 1 / each, each * 1e6))
    print(indent + "ratio    %9.1fx" % (seconds["numpy"] / seconds["module"]))


THREAD_COUNTS = (1, 2, 4, 8, None)   # None: every core the pool finds


def thread_case():
    """The case named by `--thread-case NAME` on the command line, or None:
    a benchmark started that way times that case alone and prints its
    seconds (see `thread_times`)."""
    if "--thread-case" in sys.argv:
        return sys.argv[sys.argv.index("--thread-case") + 1]
    return None


def thread_times(script, case, counts=THREAD_COUNTS):
    """Seconds of `case` of the benchmark `script` at each thread count:
    each count in a child process of its own, since the pool reads
    QM_THREADS once. The child prints the seconds on its last line."""
    import subprocess
    times = {}
    for count in counts:
        env = dict(os.environ)
        if count is None:
            env.pop("QM_THREADS", None)
        else:
            env["QM_THREADS"] = str(count)
        done = subprocess.run([sys.executable, script, "--thread-case", case], env=env, capture_output=True,
                              text=True, check=True)
        times[count] = float(done.stdout.split()[-1])
    return times


def print_thread_times(label, times, unit="ms", scale=1e3):
    """One line: the time at each thread count and the speed-up over one."""
    one = times[THREAD_COUNTS[0]]
    cells = ["%s %.1f %s (%.1fx)" % ("all" if count is None else count, each * scale, unit, one / each)
             for count, each in times.items()]
    print("%-28s " % label + "   ".join(cells))
