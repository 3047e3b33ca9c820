"""Reference and memory leaks of the native modules.

Each operation of the leakcases registry runs a few times to fill caches,
then in batches of many rounds; afterwards the objects it was given (and the
watched module objects) must have their old reference counts, and neither
the interpreter's allocator (its count of allocated blocks) nor the C heap
(glibc's mallinfo2, which also sees C++ allocations) may have grown by an
amount that scales with the rounds.  All three are read around the same
batches: the operation runs once per round whatever is measured.  Failing
paths are repeated the same way: an error path that forgets to release what
it took is the most common leak in C++ extensions.

What each measure sees: a reference kept to an object the operation was
given shows only in reference counts (nothing new is allocated); a new
object kept (one reference too many on a result, an object never released)
or interpreter memory never freed (PyMem_Malloc, PyObject_Malloc) adds
blocks to the interpreter's allocator; memory from malloc or operator new
(and the interpreter's raw domain) shows only on the C heap.

NIMBO_LEAK_ROUNDS sets the number of rounds per batch (tools/sanitize.sh
lowers it).  NIMBO_LEAK_MEMORY=0 keeps the reference counts and skips the
memory figures (and the batches they need): tools/sanitize.sh sets it,
because under PYTHONMALLOC=malloc the interpreter counts no blocks and the
sanitizer's malloc leaves glibc's counters still.
"""

from __future__ import annotations

import contextlib
import ctypes
import gc
import logging
import os
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass

import pytest

from leakcases import LeakCase, Sentinels, all_cases, watched_objects

ROUNDS = int(os.environ.get("NIMBO_LEAK_ROUNDS", "500"))
MEASURE_MEMORY = os.environ.get("NIMBO_LEAK_MEMORY", "1") != "0"
WARMUP = 25
# Below the size of the smallest heap chunk (32 bytes), so that keeping a
# single allocation per round fails.
BYTES_PER_ROUND = 8
SLACK = 1024
# The same limit counted in the interpreter's blocks, whose smallest is 16
# bytes: keeping a single object per round fails.
BLOCKS_PER_ROUND = BYTES_PER_ROUND / 16
SLACK_BLOCKS = SLACK // 16
MAX_BATCHES = 6
# Operations that touch the file system or walk the call stack cost
# milliseconds a round; they run fewer rounds, still enough that keeping one
# object (a block) per round exceeds SLACK_BLOCKS + rounds * BLOCKS_PER_ROUND.
SLOW_STEP_SECONDS = 0.002
SLOW_ROUNDS = min(ROUNDS, 150)


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


def _c_heap_probe() -> Callable[[], int] | None:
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


def _python_blocks_probe() -> Callable[[], int] | None:
    # Without the interpreter's small-object allocator (PYTHONMALLOC=malloc)
    # the count stays at zero; objects then live on the C heap.
    before = sys.getallocatedblocks()
    kept = [object() for _ in range(1000)]
    works = sys.getallocatedblocks() - before >= len(kept)
    del kept
    return sys.getallocatedblocks if works else None


C_HEAP_IN_USE = _c_heap_probe()
PYTHON_BLOCKS = _python_blocks_probe()


@dataclass
class Measurement:
    refcount_drift: dict[str, int]
    python_growth: int
    c_heap_growth: int
    rounds: int

    @property
    def python_limit(self) -> float:
        return SLACK_BLOCKS + self.rounds * BLOCKS_PER_ROUND

    @property
    def c_heap_limit(self) -> int:
        return SLACK + self.rounds * BYTES_PER_ROUND

    def problems(self) -> list[str]:
        found = []
        if self.refcount_drift:
            found.append(f"reference counts changed over the rounds: {self.refcount_drift}")
        if self.python_growth > self.python_limit:
            found.append(f"Python memory grew by {self.python_growth} blocks per {self.rounds} rounds")
        if self.c_heap_growth > self.c_heap_limit:
            found.append(f"C heap grew by {self.c_heap_growth} bytes per {self.rounds} rounds")
        return found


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


def _memory_in_use() -> tuple[int, int]:
    return (PYTHON_BLOCKS() if PYTHON_BLOCKS is not None else 0, C_HEAP_IN_USE() if C_HEAP_IN_USE is not None else 0)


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
    m = Measurement({}, 0, 0, rounds)
    gc.collect()
    before = _refcounts(watched)

    # A leak grows memory in every batch; what the interpreter keeps for
    # reuse (free lists, materialised frames, caches) settles, and a one-time
    # allocation lands in one batch only, so the smallest growth of at least
    # two batches is the figure.  Some operations (those raising out of deep
    # call chains, above all) take several batches before the allocator's
    # reuse settles, so while a figure is over its limit another batch
    # follows, up to MAX_BATCHES: settling shrinks from batch to batch, a
    # leak does not.
    python_grown: list[int] = []
    c_heap_grown: list[int] = []

    def enough_batches() -> bool:
        if not MEASURE_MEMORY:
            return len(python_grown) >= 1
        if len(python_grown) < 2:
            return False
        over = min(python_grown) > m.python_limit or min(c_heap_grown) > m.c_heap_limit
        return not over or len(python_grown) >= MAX_BATCHES

    reading = _memory_in_use()
    while not enough_batches():
        for _ in range(rounds):
            step()
        gc.collect()
        previous, reading = reading, _memory_in_use()
        python_grown.append(reading[0] - previous[0])
        c_heap_grown.append(reading[1] - previous[1])

    after = _refcounts(watched)
    m.refcount_drift = {name: after[name] - before[name] for name in before if after[name] != before[name]}
    if MEASURE_MEMORY:
        m.python_growth = min(python_grown)
        m.c_heap_growth = min(c_heap_grown)
    return m


def assert_no_leak(case: LeakCase) -> None:
    problems = measure(case).problems()
    assert not problems, "; ".join(problems)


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


# The harness itself: an operation that keeps what it is given, or anything it
# makes, must fail, whichever measure alone sees it.
_kept: list = []
_LIBC = ctypes.CDLL(None)
_LIBC.malloc.restype = ctypes.c_void_p
_LIBC.malloc.argtypes = [ctypes.c_size_t]
_PYMEM_MALLOC = ctypes.pythonapi.PyMem_Malloc
_PYMEM_MALLOC.restype = ctypes.c_void_p
_PYMEM_MALLOC.argtypes = [ctypes.c_size_t]
_INCREF = ctypes.pythonapi.Py_IncRef
_INCREF.argtypes = [ctypes.py_object]

_needs_python_blocks = pytest.mark.skipif(
    PYTHON_BLOCKS is None or not MEASURE_MEMORY, reason="interpreter memory not measured"
)
_needs_c_heap = pytest.mark.skipif(C_HEAP_IN_USE is None or not MEASURE_MEMORY, reason="no glibc heap counters")


@pytest.mark.parametrize(
    "case, failure",
    [
        (LeakCase("keeps a reference", lambda s: _kept.append(s.text)), "reference counts changed"),
        (
            LeakCase("keeps a reference on failure", lambda s: (_kept.append(s.obj), int("x")), raises=ValueError),
            "reference counts changed",
        ),
        (
            LeakCase("one reference too many on an argument", lambda s: _INCREF(s.other_text)),
            "reference counts changed",
        ),
        pytest.param(
            LeakCase("keeps new objects", lambda s: _kept.append(float(len(_kept)))),
            "Python memory grew",
            marks=_needs_python_blocks,
        ),
        pytest.param(
            LeakCase("one reference too many on a result", lambda s: _INCREF(float(len(s.text)))),
            "Python memory grew",
            marks=_needs_python_blocks,
        ),
        pytest.param(
            LeakCase("never frees interpreter memory", lambda s: _PYMEM_MALLOC(16)),
            "Python memory grew",
            marks=_needs_python_blocks,
        ),
        pytest.param(LeakCase("keeps C memory", lambda s: _LIBC.malloc(64)), "C heap grew", marks=_needs_c_heap),
    ],
    ids=lambda v: v.name if isinstance(v, LeakCase) else "",
)
def test_harness_detects_leaks(case, failure):
    try:
        with pytest.raises(AssertionError, match=failure):
            assert_no_leak(case)
    finally:
        _kept.clear()
