"""Reference and memory leaks of the native modules.

Each operation of the leakcases registry runs a few times to fill caches,
then many rounds more; afterwards the objects it was given (and the watched
module objects) must have their old reference counts, and neither the
interpreter's allocator (tracemalloc) nor the C heap (glibc's mallinfo2,
which also sees C++ allocations) may have grown by an amount that scales with
the rounds.  Failing paths are repeated the same way: an error path that
forgets to release what it took is the most common leak in C++ extensions.

NIMBO_LEAK_ROUNDS sets the number of rounds (tools/sanitize.sh lowers it).
NIMBO_LEAK_MEMORY=0 keeps the reference counts and skips the memory figures:
tools/sanitize.sh sets it, because with the sanitizer's allocator under
PYTHONMALLOC=malloc tracemalloc keeps counting blocks for a long while after
they were freed, which reads as growth.
"""

from __future__ import annotations

import contextlib
import ctypes
import gc
import logging
import os
import sys
import time
import tracemalloc
from dataclasses import dataclass

import pytest

from leakcases import LeakCase, Sentinels, all_cases, watched_objects

ROUNDS = int(os.environ.get("NIMBO_LEAK_ROUNDS", "500"))
MEASURE_MEMORY = os.environ.get("NIMBO_LEAK_MEMORY", "1") != "0"
WARMUP = 25
# Below the size of the smallest Python object (16 bytes), so that keeping a
# single object per round fails.
BYTES_PER_ROUND = 8
SLACK = 1024
MAX_BATCHES = 6
# Operations that touch the file system or walk the call stack cost
# milliseconds a round; they run fewer rounds, still enough that keeping one
# object (16 bytes) per round exceeds SLACK + rounds * BYTES_PER_ROUND.
SLOW_STEP_SECONDS = 0.002
SLOW_ROUNDS = min(ROUNDS, 150)


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


def _c_heap_probe():
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = _MallInfo2
    mallinfo2.argtypes = []

    def in_use() -> int:
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    # Under a preloaded sanitizer runtime malloc is not glibc's and the
    # counters stand still: measure nothing rather than pass vacuously.
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.free.argtypes = [ctypes.c_void_p]
    before = in_use()
    block = libc.malloc(1 << 20)
    works = in_use() - before >= 1 << 20
    libc.free(block)
    return in_use if works else None


C_HEAP_IN_USE = _c_heap_probe()


@dataclass
class Measurement:
    refcount_drift: dict[str, int]
    python_growth: int
    c_heap_growth: int
    rounds: int


def _step(case: LeakCase, s: Sentinels):
    def step() -> None:
        try:
            case.op(s)
        except BaseException as exc:
            if case.raises is None or not isinstance(exc, case.raises):
                raise
            return
        if case.raises is not None:
            pytest.fail(f"{case.name}: expected {case.raises} to be raised")

    return step


def _refcounts(objects: dict[str, object]) -> dict[str, int]:
    return {name: sys.getrefcount(obj) for name, obj in objects.items()}


def measure(case: LeakCase, rounds: int | None = None) -> Measurement:
    s = Sentinels()
    if case.setup is not None:
        s.fixture = case.setup(s)
    watched = {**s.watched(), **watched_objects()}
    step = _step(case, s)
    started = time.perf_counter()
    for _ in range(WARMUP):
        step()
    if rounds is None:
        slow = (time.perf_counter() - started) / WARMUP > SLOW_STEP_SECONDS
        rounds = SLOW_ROUNDS if slow else ROUNDS
    limit = SLACK + rounds * BYTES_PER_ROUND
    gc.collect()
    before = _refcounts(watched)

    def growth(in_use) -> int:
        # The first batch settles what the interpreter keeps for reuse (free
        # lists, materialised frames, caches).  A leak then grows memory in
        # every later batch; a one-time allocation in at most one.  Some
        # operations (those raising out of deep call chains, above all) take
        # several batches before the allocator's reuse settles, so a batch
        # over the limit is followed by another, up to MAX_BATCHES: settling
        # shrinks from batch to batch, a leak does not.
        for _ in range(rounds):
            step()
        gc.collect()
        grown: list[int] = []
        while len(grown) < 2 or (min(grown) > limit and len(grown) < MAX_BATCHES):
            base = in_use()
            for _ in range(rounds):
                step()
            gc.collect()
            grown.append(in_use() - base)
        return min(grown)

    python_growth = c_heap_growth = 0
    if MEASURE_MEMORY:
        tracemalloc.start()
        try:
            python_growth = growth(lambda: tracemalloc.get_traced_memory()[0])
        finally:
            tracemalloc.stop()
        # Measured without tracemalloc, whose own tables live on the C heap.
        if C_HEAP_IN_USE is not None:
            c_heap_growth = growth(C_HEAP_IN_USE)
    else:
        for _ in range(rounds):
            step()
    gc.collect()

    after = _refcounts(watched)
    drift = {name: after[name] - before[name] for name in before if after[name] != before[name]}
    return Measurement(drift, python_growth, c_heap_growth, rounds)


def assert_no_leak(case: LeakCase) -> None:
    m = measure(case)
    limit = SLACK + m.rounds * BYTES_PER_ROUND
    assert m.refcount_drift == {}, "reference counts changed over the rounds"
    assert m.python_growth <= limit, f"Python memory grew by {m.python_growth} bytes per {m.rounds} rounds"
    assert m.c_heap_growth <= limit, f"C heap grew by {m.c_heap_growth} bytes per {m.rounds} rounds"


@contextlib.contextmanager
def quiet_nimbo_log():
    """Records of the operations are created and dropped, not kept by pytest.

    Entered inside the test: pytest attaches its capture handlers to
    non-propagating loggers too, at the start of each test phase.
    """
    logger = logging.getLogger("Nimbo")
    saved = logger.handlers[:], logger.propagate, logger.level
    logger.handlers[:] = [logging.NullHandler()]
    logger.propagate = False
    logger.setLevel(logging.DEBUG)
    try:
        yield
    finally:
        logger.handlers[:] = saved[0]
        logger.propagate = saved[1]
        logger.setLevel(saved[2])


@pytest.mark.parametrize("case", all_cases(), ids=lambda case: case.name)
def test_operation_releases_everything(case):
    with quiet_nimbo_log():
        assert_no_leak(case)


# The harness itself: an operation that keeps what it is given must fail.
_kept: list = []
_LIBC = ctypes.CDLL(None)


@pytest.mark.parametrize(
    "case, failure",
    [
        (LeakCase("keeps a reference", lambda s: _kept.append(s.text)), "reference counts changed"),
        (LeakCase("keeps a reference on failure", lambda s: (_kept.append(s.obj), int("x")), raises=ValueError),
         "reference counts changed"),
        pytest.param(LeakCase("keeps new objects", lambda s: _kept.append(float(len(_kept)))), "Python memory grew",
                     marks=pytest.mark.skipif(not MEASURE_MEMORY, reason="memory not measured")),
        pytest.param(LeakCase("keeps C memory", lambda s: _LIBC.malloc(64)), "C heap grew",
                     marks=pytest.mark.skipif(C_HEAP_IN_USE is None or not MEASURE_MEMORY,
                                              reason="no glibc heap counters")),
    ],
    ids=lambda v: v.name if isinstance(v, LeakCase) else "",
)
def test_harness_detects_leaks(case, failure):
    try:
        with pytest.raises(AssertionError, match=failure):
            assert_no_leak(case)
    finally:
        _kept.clear()
