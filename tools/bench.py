"""Times the host's hot paths against what CPython itself needs to make the same result.

    .venv/bin/python tools/bench.py [--blocks N] [--rounds R]

Each hot path runs on a flow of N blocks (default 1,000), each declared with ten settings
(eight plain ones, a VariableGroup and a VariableList), three inputs and two outputs, and
placed with one connection.  In the same run each path is paired with its floor:

  declare   PluginVariable/PluginBlock constructors, as a plugin declares its blocks, against
            making the same instances (blocks, variables, groups, lists, their lists and
            dicts) with object.__new__ and a __dict__ update of the same contents;
  open      copy() of the declared block + _parseInternalVariables(saved entry), against
            making the same placed objects (connections and their ends included) that way;
  save      _minimalEncode() of the placed blocks, and
  list      _toDict() of the declared blocks, each against dict.copy() (list.copy() for the
            lists) of every dictionary and list of the same finished results;
  scontrol  SlurmJob.parseScontrolToSlurmJob(text).toDict() over recorded scontrol answers,
            against SlurmJob.model_validate(the finished field dict) followed by
            model_dump(by_alias=True, mode="json").

Times are CPU time of this thread with the garbage collector off, medians of the rounds;
only ratios are printed.  Memory is what tracemalloc sees retained per declared and per
placed block, against the same objects made in plain Python (object.__new__ and __dict__,
sharing the same constant texts, with the normalised block ID a text of its own as
plain Python code would make it).
"""

import argparse
import gc
import json
import pathlib
import statistics
import sys
import time
import tracemalloc

from NimboAPI.devhost import host

host.install()

from NimboAPI.plugins import (  # noqa: E402
    BlockConnection,
    BlockVarPair,
    PluginBlock,
    PluginVariable,
    SlurmJob,
    VariableGroup,
    VariableList,
    VariableTypes,
)

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The tests' recordings and the stand-in cluster's (each recording is kept in one of them).
SCONTROL_FIXTURES = (
    ROOT / "tests" / "fixtures" / "slurm",
    ROOT / "python" / "NimboAPI" / "devhost" / "fakeslurm" / "recorded",
)


# A plugin spells its settings' IDs as constants, so every declared block shares
# these texts, as the plain objects of the floor do.
SETTING_IDS = ("s0", "s1", "s2", "s3", "s4", "s5", "s6")


def declare(name, block_id):
    """One block as a plugin declares it: ten settings, three inputs, two outputs."""
    settings = [
        PluginVariable(setting_id, "Setting", "a setting", VariableTypes.NUMBER, i)
        for i, setting_id in enumerate(SETTING_IDS)
    ]
    settings.append(
        PluginVariable("mode", "Mode", "the mode", VariableTypes.STRING_LIST, allowedValues=["fast", "exact"])
    )
    settings.append(
        VariableGroup(
            "box",
            "Box",
            "the box",
            [
                PluginVariable("center", "Center", "center", VariableTypes.STRING, "0,0,0"),
                PluginVariable("size", "Size", "size", VariableTypes.NUMBER, 10),
            ],
        )
    )
    settings.append(
        VariableList(
            "rows",
            "Rows",
            "rows",
            [
                PluginVariable("x", "X", "x", VariableTypes.NUMBER, 0),
                PluginVariable("label", "Label", "label", VariableTypes.STRING, ""),
            ],
        )
    )
    inputs = [
        PluginVariable("structure", "Structure", "input structure", VariableTypes.STRUCTURE),
        PluginVariable("ligand", "Ligand", "input ligand", VariableTypes.SMILES),
        PluginVariable("chain", "Chain", "input chain", VariableTypes.CHAIN, category="Inputs"),
    ]
    outputs = [
        PluginVariable("poses", "Poses", "output poses", VariableTypes.FILE),
        PluginVariable("score", "Score", "output score", VariableTypes.NUMBER),
    ]
    return PluginBlock(name, "benchmark block", id=block_id, variables=settings, inputs=inputs, outputs=outputs)


def saved_entry(original, placed_id, next_id):
    """The saved form of a placed copy with one connection to the next block."""
    block = original.copy()
    block._placedID = placed_id
    block.setOutput("score", placed_id * 0.5)
    origin = BlockVarPair(placed_id, block.id, "score", "number")
    destination = BlockVarPair(placed_id + 1, next_id, "s0", "number")
    block._variableConnections = [BlockConnection(origin, destination, False)]
    block._position = [placed_id * 10.0, 5.0]
    block.extraData = {"runs": placed_id}
    return json.loads(json.dumps(block._minimalEncode()))


# ---- floors -----------------------------------------------------------------

PLAIN_CLASSES = (PluginVariable, PluginBlock, BlockConnection, BlockVarPair)


class Maker:
    """Python code that makes an object graph again with object.__new__ and __dict__ updates.

    Atoms (texts, numbers, None, enum members, functions, classes) are taken from the
    argument tuple, in the order they were met; lists, dicts and plain instances are made
    anew, an object reached twice is made once.  The code depends only on the graph's
    shape, so blocks of the same shape share one compiled function.
    """

    def __init__(self, fresh_block_id=False):
        self.fresh_block_id = fresh_block_id

    def compile(self, root):
        self.lines, self.atoms, self.names, self.classes = [], [], {}, []
        result = self._emit(root)
        body = "\n    ".join(self.lines) or "pass"
        source = f"def make(a, c, new):\n    {body}\n    return {result}\n"
        return source, tuple(self.atoms), tuple(self.classes)

    def _atom(self, value):
        self.atoms.append(value)
        return f"a[{len(self.atoms) - 1}]"

    def _emit(self, obj, fresh=False):
        if id(obj) in self.names:
            return self.names[id(obj)]
        if type(obj) is list:
            expr = "[" + ", ".join(self._emit(item) for item in obj) + "]"
        elif type(obj) is dict:
            expr = "{" + ", ".join(f"{self._key(k)}: {self._emit(v)}" for k, v in obj.items()) + "}"
        elif isinstance(obj, PLAIN_CLASSES):
            state = vars(obj)
            parts = []
            for key, value in state.items():
                fresh_text = self.fresh_block_id and key == "id" and isinstance(obj, PluginBlock)
                parts.append(f"{key!r}: {self._emit(value, fresh_text)}")
            if type(obj) not in self.classes:
                self.classes.append(type(obj))
            name = f"o{len(self.names)}"
            self.lines.append(f"{name} = new(c[{self.classes.index(type(obj))}])")
            self.lines.append(f"{name}.__dict__.update({{{', '.join(parts)}}})")
            self.names[id(obj)] = name
            return name
        else:
            # An own text for the block ID, as plain Python code normalising it would make.
            return f"{self._atom(obj)}.lower()" if fresh else self._atom(obj)
        name = f"o{len(self.names)}"
        self.lines.append(f"{name} = {expr}")
        self.names[id(obj)] = name
        return name

    def _key(self, key):
        return repr(key) if type(key) is str and key.isidentifier() else self._atom(key)


def makers(roots, fresh_block_id=False):
    """One call per root that makes the same graph again."""
    compiled = {}
    calls = []
    for root in roots:
        source, atoms, classes = Maker(fresh_block_id).compile(root)
        if source not in compiled:
            namespace = {}
            exec(source, namespace)  # noqa: S102 - code generated above from the object graph
            compiled[source] = namespace["make"]
        calls.append((compiled[source], atoms, classes))
    return calls


def make_all(calls):
    new = object.__new__
    return [make(atoms, classes, new) for make, atoms, classes in calls]


def containers_of(value, out):
    """Every dict and list of a finished result, each once."""
    if type(value) is dict:
        out.append(value)
        for item in value.values():
            containers_of(item, out)
    elif type(value) is list:
        out.append(value)
        for item in value:
            containers_of(item, out)
    return out


def copy_all(containers):
    return [c.copy() for c in containers]


# ---- measuring --------------------------------------------------------------


def cpu_median(fn, rounds):
    """Median CPU time of fn() over the rounds, garbage collector off."""
    times = []
    for _ in range(rounds):
        gc.collect()
        gc.disable()
        try:
            start = time.thread_time_ns()
            result = fn()
            times.append(time.thread_time_ns() - start)
        finally:
            gc.enable()
        del result
    return statistics.median(times)


def retained_bytes(fn):
    """Bytes that tracemalloc sees held by the result of fn()."""
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        result = fn()
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    del result
    return after - before


def scontrol_texts():
    texts = []
    paths = [path for folder in SCONTROL_FIXTURES for path in folder.glob("*scontrol*.stdout")]
    for path in sorted(paths, key=lambda path: path.name):
        text = path.read_text()
        try:
            SlurmJob.parseScontrolToSlurmJob(text)
        except Exception:  # noqa: BLE001 - error answers are not job records
            continue
        texts.append(text)
    return texts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--blocks", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    n, rounds = args.blocks, args.rounds

    names = [(f"Block {i}", f"Block_{i}") for i in range(n)]
    originals = [declare(name, block_id) for name, block_id in names]
    entries = [saved_entry(b, i + 1, originals[(i + 1) % n].id) for i, b in enumerate(originals)]

    def open_flow():
        placed = []
        for original, entry in zip(originals, entries, strict=True):
            block = original.copy()
            block._parseInternalVariables(entry)
            placed.append(block)
        return placed

    placed = open_flow()
    minimal = [b._minimalEncode() for b in placed]
    full = [b._toDict() for b in originals]
    assert json.loads(json.dumps(minimal)) == entries, "a reopened flow saves differently"

    declare_floor = makers(originals)
    open_floor = makers(placed)
    minimal_containers = containers_of(minimal, [])
    full_containers = containers_of(full, [])

    texts = scontrol_texts()
    jobs = [texts[i % len(texts)] for i in range(n)]
    fields = [SlurmJob.parseScontrolToSlurmJob(t).model_dump(by_alias=True) for t in texts]
    field_dicts = [dict(fields[i % len(fields)]) for i in range(n)]
    for f in field_dicts:  # the finished field dict: Slurm's texts, before validation
        f["JobState"] = str(f["JobState"].value)
        for key in ("SubmitTime", "StartTime", "EndTime"):
            if f[key] is not None:
                f[key] = f[key].isoformat()

    def scontrol():
        return [SlurmJob.parseScontrolToSlurmJob(t).toDict() for t in jobs]

    def scontrol_floor():
        validate = SlurmJob.model_validate
        return [validate(f).model_dump(by_alias=True, mode="json") for f in field_dicts]

    rows = [
        ("declare", lambda: [declare(a, b) for a, b in names], lambda: make_all(declare_floor)),
        ("open", open_flow, lambda: make_all(open_floor)),
        ("save", lambda: [b._minimalEncode() for b in placed], lambda: copy_all(minimal_containers)),
        ("list", lambda: [b._toDict() for b in originals], lambda: copy_all(full_containers)),
        ("scontrol", scontrol, scontrol_floor),
    ]
    print(
        f"{n} blocks (ten settings with a group and a list, three inputs, two outputs, one connection); "
        f"{len(texts)} recorded scontrol answers; median of {rounds} rounds, CPU time, gc off"
    )
    print(f"  {'path':<10} {'ratio to floor':>15}")
    for label, work, floor in rows:
        # Alternate, so that a burst of load elsewhere hits both sides alike.
        work_times, floor_times = [], []
        for _ in range(rounds):
            work_times.append(cpu_median(work, 1))
            floor_times.append(cpu_median(floor, 1))
        ratio = statistics.median(work_times) / statistics.median(floor_times)
        print(f"  {label:<10} {ratio:>14.2f}x")

    prebuilt = names
    declared_bytes = retained_bytes(lambda: [declare(a, b) for a, b in prebuilt]) / n
    plain_declare_calls = makers(originals, fresh_block_id=True)
    plain_declared = retained_bytes(lambda: make_all(plain_declare_calls)) / n
    placed_bytes = retained_bytes(open_flow) / n
    plain_open_calls = makers(placed, fresh_block_id=True)
    plain_placed = retained_bytes(lambda: make_all(plain_open_calls)) / n
    print("  memory per block, against the same objects made in plain Python:")
    print(
        f"  {'declared':<10} {declared_bytes / plain_declared:>14.3f}x  ({declared_bytes - plain_declared:+.0f} bytes)"
    )
    print(f"  {'placed':<10} {placed_bytes / plain_placed:>14.3f}x  ({placed_bytes - plain_placed:+.0f} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
