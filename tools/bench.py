"""Times the host's hot paths on a flow of a few hundred blocks.

    .venv/bin/python tools/bench.py [--blocks N]

Prints microseconds per block for each operation (best of several rounds).
"""

import argparse
import json
import os
import sys
import timeit

from NimboAPI.devhost import host  # noqa: E402

host.install()

from NimboAPI.plugins import (  # noqa: E402
    PluginBlock,
    PluginVariable,
    VariableGroup,
    VariableList,
    VariableTypes,
)


def declare(index):
    settings = [PluginVariable(f"s{i}", f"Setting {i}", "a setting", VariableTypes.NUMBER, i) for i in range(12)]
    settings.append(PluginVariable("mode", "Mode", "mode", VariableTypes.STRING_LIST, allowedValues=["a", "b", "c"]))
    settings.append(VariableList("rows", "Rows", "rows", [
        PluginVariable("x", "X", "x", VariableTypes.NUMBER, 0),
        PluginVariable("label", "Label", "label", VariableTypes.STRING, ""),
    ]))
    group = VariableGroup("main", "Main", "inputs", [
        PluginVariable("structure", "Structure", "input", VariableTypes.STRUCTURE),
        PluginVariable("ligand", "Ligand", "input", VariableTypes.SMILES),
    ])
    outputs = [PluginVariable(f"o{i}", f"Output {i}", "out", VariableTypes.FILE) for i in range(3)]
    return PluginBlock(f"Block {index}", "benchmark block", id=f"block_{index}",
                       variables=settings, inputGroups=[group], outputs=outputs)


def best(stmt, number):
    return min(timeit.repeat(stmt, number=number, repeat=5)) / number


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--blocks", type=int, default=300)
    args = parser.parse_args()

    originals = [declare(i) for i in range(args.blocks)]
    placed = [b.copy() for b in originals]
    for i, b in enumerate(placed):
        b._placedID = i + 1
        b.variables  # noqa: B018 - touch the accessors as an action would
    saved = [json.loads(json.dumps(b._minimalEncode())) for b in placed]
    n = len(originals)

    def open_flow():
        for original, entry in zip(originals, saved):
            original.copy()._parseInternalVariables(entry)

    rows = [
        ("copy()", lambda: [b.copy() for b in originals]),
        ("copy() + _parseInternalVariables (open a flow)", open_flow),
        ("_minimalEncode (save a flow)", lambda: [b._minimalEncode() for b in placed]),
        ("_toDict (list blocks)", lambda: [b._toDict() for b in originals]),
    ]
    print(f"{n} blocks, each with 14 settings, an input group of 2 and 3 outputs")
    for label, fn in rows:
        per_block = best(fn, 3) / n * 1e6
        print(f"  {label:<48} {per_block:8.1f} us/block  {per_block * n / 1000:8.2f} ms/flow")
    v = PluginVariable("v", "V", "d", VariableTypes.NUMBER, 1)
    print(f"  {'PluginVariable.toDict()':<48} {best(v.toDict, 20000) * 1e6:8.2f} us")


if __name__ == "__main__":
    main()
