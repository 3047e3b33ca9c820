#!/usr/bin/env python3
"""The pictures of the viewer guide (docs/guide/viewer.md), made with ``nimbo-dev run --screenshot``.

Writes a throwaway plugin with one block per viewer action (or per few actions that only show
together), runs each block on the structure toolbox's sample PDB with ``--screenshot``, and
shrinks the pictures into docs/images/viewer/ (the guide shows them at about half the
screenshot's size; full-size pictures would weigh several megabytes in the repository).

    .venv/bin/python tools/viewer-shots.py            every picture
    .venv/bin/python tools/viewer-shots.py addBox     only these (by name, see SHOTS)

Needs the kit with its ``workbench`` extra installed in the running interpreter's environment
and Chromium (Debian's ``chromium``, or NIMBO_CHROMIUM). A block whose actions the preview
reports a problem with fails the run: a picture must show what its action asks.
"""

from __future__ import annotations

import argparse
import base64
import json
import math
import struct
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "examples" / "structure_toolbox" / "data" / "two_chains_ligand.pdb"
OUT = ROOT / "docs" / "images" / "viewer"
# The size the pictures are kept at; the screenshot is taken at the workbench's 1024 x 768.
WIDTH, HEIGHT = 512, 384

# Block ID -> what its picture shows (the guide's wording is its own; these name the files).
SHOTS = {
    "addMolecule": "a structure in the viewer's default look",
    "addMolecule-theme": "a structure drawn with a theme",
    "addComponent": "a component: the ligand as ball and stick, coloured",
    "loadTrajectory": "a trajectory over its topology",
    "focusResidue": "the camera on a residue and its surroundings",
    "addSphere": "a see-through sphere on the ligand",
    "addBox": "a box around the ligand",
    "setBackgroundColor": "another background colour",
    "reset": "a focus undone: the whole scene again",
}

META = {
    "id": "viewer_tour",
    "name": "Viewer tour",
    "description": "One block per viewer action, for the pictures of the viewer guide",
    "author": "NimboAPI documentation",
    "version": "1.0.0",
    "pluginFile": "viewer_tour.py",
    "platforms": ["universal"],
    "dependencies": [],
    "pluginRequires": [],
}

# Each block's action is the code the guide shows; LIGAND_* are computed from the sample file.
PLUGIN = '''
"""Viewer tour: one block per viewer action (made by tools/viewer-shots.py, thrown away after)."""

import os

from NimboAPI.molstar import ColorTheme, MolecularSelection, MolRepresentations, MolstarAPI, MolstarThemeOptions
from NimboAPI.plugins import Plugin, PluginBlock, PluginVariable, VariableTypes

plugin = Plugin()
HERE = os.path.dirname(os.path.abspath(__file__))
LIGAND_LOW = {low!r}
LIGAND_HIGH = {high!r}
LIGAND_CENTRE = [(lo + hi) / 2 for lo, hi in zip(LIGAND_LOW, LIGAND_HIGH)]


def add_molecule(block):
    MolstarAPI().addMolecule(block.inputs["structure"], label="protein")


def add_molecule_theme(block):
    theme = MolstarThemeOptions(representation=MolRepresentations.SPACEFILL, color=ColorTheme.chain_id)
    MolstarAPI().addMolecule(block.inputs["structure"], label="protein", theme=theme)


def add_component(block):
    viewer = MolstarAPI()
    viewer.addMolecule(block.inputs["structure"], label="protein")
    viewer.addComponent(
        "protein",
        "ligand LIG",
        MolecularSelection(auth_chain="A", auth_residue=101),
        MolstarThemeOptions(representation=MolRepresentations.SPACEFILL, color="#FF8800"),
    )


def load_trajectory(block):
    MolstarAPI().loadTrajectory(block.inputs["structure"], os.path.join(HERE, "wiggle.dcd"), label="wiggle")


def focus_residue(block):
    viewer = MolstarAPI()
    viewer.addMolecule(block.inputs["structure"], label="protein")
    viewer.focusResidue(101, structureLabel="protein", chain="A", nearRadius=6)


def add_sphere(block):
    viewer = MolstarAPI()
    viewer.addMolecule(block.inputs["structure"], label="protein")
    viewer.addSphere(LIGAND_CENTRE, 4.0, color="#2E86AB", opacity=0.5)


def add_box(block):
    viewer = MolstarAPI()
    viewer.addMolecule(block.inputs["structure"], label="protein")
    margin = 2.0
    viewer.addBox(
        [lo - margin for lo in LIGAND_LOW],
        sides=[hi - lo + 2 * margin for lo, hi in zip(LIGAND_LOW, LIGAND_HIGH)],
        lineSize=0.3,
        color="#FF8800",
    )


def set_background(block):
    viewer = MolstarAPI()
    viewer.setBackgroundColor("#1E2A38")
    viewer.addMolecule(block.inputs["structure"], label="protein")


def reset(block):
    viewer = MolstarAPI()
    viewer.addMolecule(block.inputs["structure"], label="protein")
    viewer.focusResidue(101, structureLabel="protein", chain="A", nearRadius=6)
    viewer.setSpin(1.0)
    viewer.reset()


ACTIONS = {{
    "addMolecule": add_molecule,
    "addMolecule-theme": add_molecule_theme,
    "addComponent": add_component,
    "loadTrajectory": load_trajectory,
    "focusResidue": focus_residue,
    "addSphere": add_sphere,
    "addBox": add_box,
    "setBackgroundColor": set_background,
    "reset": reset,
}}
for name, action in ACTIONS.items():
    plugin.addBlock(
        PluginBlock(
            name,
            "Shows " + name,
            action=action,
            inputs=[PluginVariable("structure", "Structure", "A PDB file", VariableTypes.FILE, required=True)],
            id=name.lower().replace("-", "_"),
            category="Viewer",
        )
    )
'''


def block_id(name: str) -> str:
    """The ID of the block that makes picture ``name`` (block IDs are lower case)."""
    return name.lower().replace("-", "_")


def atoms(pdb: Path) -> list[tuple[str, list[float]]]:
    """(residue name, [x, y, z]) of every ATOM/HETATM record, in the file's order."""
    found = []
    for line in pdb.read_text(encoding="ascii").splitlines():
        if line.startswith(("ATOM  ", "HETATM")):
            found.append((line[17:20].strip(), [float(line[30:38]), float(line[38:46]), float(line[46:54])]))
    return found


def write_dcd(path: Path, coordinates: list[list[float]], frames: int = 12) -> None:
    """A small CHARMM-style DCD trajectory: the structure turning about its centre, starting a
    quarter turn away from the file's pose, so that the picture shows the trajectory's first frame
    rather than the topology's coordinates."""

    def record(payload: bytes) -> bytes:
        return struct.pack("<i", len(payload)) + payload + struct.pack("<i", len(payload))

    count = len(coordinates)
    centre = [sum(atom[axis] for atom in coordinates) / count for axis in range(3)]
    control = [frames, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 24]
    header = b"CORD" + struct.pack("<9i", *control[:9]) + struct.pack("<f", 1.0) + struct.pack("<10i", *control[10:])
    title = b"made by tools/viewer-shots.py".ljust(80)
    out = [record(header), record(struct.pack("<i", 1) + title), record(struct.pack("<i", count))]
    for frame in range(frames):
        angle = math.pi / 2 + 2 * math.pi * frame / frames
        cos, sin = math.cos(angle), math.sin(angle)
        moved = [[atom[axis] - centre[axis] for axis in range(3)] for atom in coordinates]
        turned = [[x * cos - z * sin + centre[0], y + centre[1], x * sin + z * cos + centre[2]] for x, y, z in moved]
        for axis in range(3):
            out.append(record(struct.pack(f"<{count}f", *(atom[axis] for atom in turned))))
    path.write_bytes(b"".join(out))


def make_plugin(folder: Path) -> None:
    every = atoms(SAMPLE)
    ligand = [xyz for name, xyz in every if name == "LIG"]
    low = [round(min(atom[axis] for atom in ligand), 3) for axis in range(3)]
    high = [round(max(atom[axis] for atom in ligand), 3) for axis in range(3)]
    folder.mkdir()
    (folder / "plugin.meta").write_text(json.dumps(META, indent=4) + "\n", encoding="utf-8")
    (folder / "viewer_tour.py").write_text(
        textwrap.dedent(PLUGIN).lstrip().format(low=low, high=high), encoding="utf-8"
    )
    write_dcd(folder / "wiggle.dcd", [xyz for _, xyz in every])


def shoot(nimbo_dev: Path, plugin: Path, name: str, png: Path) -> None:
    command = [str(nimbo_dev), "run", str(plugin), block_id(name), "--input", f"structure={SAMPLE}"]
    command += ["--screenshot", str(png)]
    started = time.monotonic()
    done = subprocess.run(command, capture_output=True, text=True, check=False)
    if done.returncode != 0 or "viewer problems" in done.stdout:
        sys.exit(f"viewer-shots: {name}: {' '.join(command)} failed:\n{done.stdout}{done.stderr}")
    said = [line for line in done.stderr.splitlines() if line.startswith("screenshot:")]
    print(f"{name}: {said[-1] if said else 'done'} in {time.monotonic() - started:.0f} s", flush=True)


# Scales a picture down in the page (the browser's own smoothing) and returns it as a PNG data URL.
_SHRINK = """
(async (source, width, height) => {
  const image = new Image();
  image.src = source;
  await image.decode();
  const canvas = Object.assign(document.createElement('canvas'), {width, height});
  const context = canvas.getContext('2d');
  context.imageSmoothingQuality = 'high';
  context.drawImage(image, 0, 0, width, height);
  return canvas.toDataURL('image/png');
})(%s, %d, %d)
"""


def shrink(pictures: list[tuple[Path, Path]]) -> None:
    from NimboAPI.devhost.browser import Browser

    with Browser() as browser:
        browser.open("about:blank")
        for source, target in pictures:
            url = "data:image/png;base64," + base64.b64encode(source.read_bytes()).decode("ascii")
            data = browser.evaluate(_SHRINK % (json.dumps(url), WIDTH, HEIGHT))
            target.write_bytes(base64.b64decode(data.split(",", 1)[1]))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "names", nargs="*", metavar="NAME", help=f"pictures to make (default: all of {', '.join(SHOTS)})"
    )
    args = parser.parse_args()
    unknown = sorted(set(args.names) - set(SHOTS))
    if unknown:
        parser.error(f"no picture named {', '.join(unknown)}; known: {', '.join(SHOTS)}")
    nimbo_dev = Path(sys.executable).parent / "nimbo-dev"
    if not nimbo_dev.exists():
        sys.exit(f"viewer-shots: {nimbo_dev} is missing: run this with the interpreter the kit is installed in")
    OUT.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="viewer-shots-") as scratch:
        plugin = Path(scratch) / "viewer_tour"
        make_plugin(plugin)
        pictures = []
        for name in args.names or SHOTS:
            raw = Path(scratch) / f"{name}.png"
            shoot(nimbo_dev, plugin, name, raw)
            pictures.append((raw, OUT / f"{name}.png"))
        shrink(pictures)
    total = sum(path.stat().st_size for path in OUT.glob("*.png"))
    print(f"{len(pictures)} pictures written to {OUT.relative_to(ROOT)} ({total / 1e6:.2f} MB there in all)")


if __name__ == "__main__":
    main()
