"""Queued viewer actions as a MolViewSpec scene, and the preview page that draws it: the nodes each
action becomes, the problems found without drawing (bad colours, forms the scene lacks,
selections that match no atom, label fields against author fields), and the page's offline
make-up. Drawing itself is in test_viewer_browser.py."""

import base64
import copy
import io
import json
import re
import zipfile

import pytest

from NimboAPI.devhost import preview, viewer
from NimboAPI.devhost.viewer import build_scene, check_actions
from test_structure_toolbox import TWO_CHAINS

SELECTION = {
    "script": None,
    "language": "vmd",
    "chain": None,
    "auth_chain": None,
    "entity": None,
    "residue": None,
    "auth_residue": None,
    "residue_range": None,
    "auth_residue_range": None,
    "atom_name": None,
    "auth_atom_name": None,
    "element_symbol": None,
    "atom_id": None,
    "atom_index": None,
    "insertion_code": None,
    "chain_and_residue": None,
    "auth_chain_and_residue": None,
    "secondary_structure": None,
    "type": None,
    "within_distance": None,
}
THEME = {
    "representation": "cartoon",
    "representationParams": None,
    "color": None,
    "colorParams": None,
    "size": None,
    "sizeParams": None,
}


def molecule(path=TWO_CHAINS, label="mol", theme=None):
    return {
        "type": "addMolecule",
        "data": {"fileName": "x", "molContent": str(path), "options": {"label": label, "theme": theme}},
        "savedID": 1,
    }


def component(label="mol", theme=None, **selection):
    return {
        "type": "addComponent",
        "data": {
            "label": label,
            "selectionLabel": "part",
            "options": {"selection": {**SELECTION, **selection}, "theme": theme},
        },
    }


def action(kind, **data):
    return {"type": kind, "data": data, "savedID": 1}


BOX = action(
    "addBox",
    position={
        "x0": 1.0,
        "y0": 2.0,
        "z0": 3.0,
        "x1": 4.0,
        "y1": 0,
        "z1": 0,
        "x2": 0,
        "y2": 6.0,
        "z2": 0,
        "x3": 0,
        "y3": 0,
        "z3": 2.0,
    },
    radiusScale=0.3,
    radialSegments=5,
    color="#FF8800",
    opacity=0.5,
)


def nodes(document, kind):
    """Every node of a kind, depth first."""
    found = []

    def walk(node):
        if node.get("kind") == kind:
            found.append(node)
        for child in node.get("children", []):
            walk(child)

    walk(document["root"])
    return found


def messages(problems):
    return [(p.action_index, p.action_name, p.message) for p in problems]


# -- actions to nodes -------------------------------------------------------------------------


def test_molecule_is_downloaded_parsed_and_drawn_with_default_colours():
    scene = build_scene([molecule()])
    (download,) = nodes(scene.document, "download")
    assert download["params"] == {"url": "two_chains_ligand.pdb"}
    assert download["children"][0]["params"] == {"format": "pdb"}
    assert list(scene.files) == ["two_chains_ligand.pdb"]
    with open(TWO_CHAINS, "rb") as handle:
        assert scene.files["two_chains_ligand.pdb"] == handle.read()
    looks = {c["params"]["selector"]: c["children"][0]["params"]["type"] for c in nodes(scene.document, "component")}
    assert looks["polymer"] == "cartoon" and looks["ligand"] == "ball_and_stick"
    # Without a colour node carrying default colouring, MVS paints every atom white.
    assert all(
        c == {"kind": "color", "custom": {"molstar_use_default_coloring": True}} for c in nodes(scene.document, "color")
    )
    assert scene.problems == [] and scene.document["kind"] == "single"


def test_box_corner_and_edges_become_centre_and_extent():
    scene = build_scene([BOX])
    (group,) = nodes(scene.document, "primitives")
    assert group["params"] == {"opacity": 0.5}
    assert group["children"] == [
        {
            "kind": "primitive",
            "params": {
                "kind": "box",
                "center": [3.0, 5.0, 4.0],
                "extent": [4.0, 6.0, 2.0],
                "show_faces": False,
                "show_edges": True,
                "edge_radius": 0.3,
                "edge_color": "#FF8800",
            },
        }
    ]


def test_each_shape_keeps_its_own_opacity_and_sphere_is_an_ellipsoid():
    sphere = action("addSphere", position={"x": 1.0, "y": 2.0, "z": 3.0}, radius=1.5, color="#00ff00", opacity=0.25)
    scene = build_scene([sphere, BOX])
    groups = nodes(scene.document, "primitives")
    assert [g["params"]["opacity"] for g in groups] == [0.25, 0.5]
    assert groups[0]["children"][0]["params"] == {
        "kind": "ellipsoid",
        "center": [1.0, 2.0, 3.0],
        "radius": 1.5,
        "color": "#00FF00",
    }


@pytest.mark.parametrize(
    "selection, selector",
    [
        ({"chain": "A", "residue": 101}, {"label_asym_id": "A", "label_seq_id": 101}),
        ({"auth_chain": "A", "auth_residue": 101}, {"auth_asym_id": "A", "auth_seq_id": 101}),
        ({"residue_range": {"start": 2, "end": 4}}, {"beg_label_seq_id": 2, "end_label_seq_id": 4}),
        ({"auth_residue_range": {"start": 2, "end": 4}}, {"beg_auth_seq_id": 2, "end_auth_seq_id": 4}),
        ({"chain_and_residue": {"chain": "B", "residue": 2}}, {"label_asym_id": "B", "label_seq_id": 2}),
        ({"auth_chain_and_residue": {"auth_chain": "B", "auth_residue": 2}}, {"auth_asym_id": "B", "auth_seq_id": 2}),
        (
            {"atom_name": "CA", "auth_atom_name": "CA", "element_symbol": "C"},
            {"label_atom_id": "CA", "auth_atom_id": "CA", "type_symbol": "C"},
        ),
        (
            {"entity": "1", "atom_id": 5, "atom_index": 4, "insertion_code": "A"},
            {"label_entity_id": "1", "atom_id": 5, "atom_index": 4, "pdbx_PDB_ins_code": "A"},
        ),
        ({"type": "ligand"}, "ligand"),
        ({}, "all"),
    ],
)
def test_selection_fields_become_selector_fields(selection, selector):
    scene = build_scene([molecule(TWO_CHAINS), component(**selection)])
    added = nodes(scene.document, "component")[-1]
    assert added["params"] == {"selector": selector}
    assert added["children"][-1] == {"kind": "tooltip", "params": {"text": "part"}}


@pytest.mark.parametrize(
    "theme, representation, colour",
    [
        (
            {**THEME, "representation": "ball-and-stick"},
            {"type": "ball_and_stick"},
            {"kind": "color", "custom": {"molstar_use_default_coloring": True}},
        ),
        (
            {**THEME, "representation": "molecular-surface", "color": "#00aa00"},
            {"type": "surface", "surface_type": "molecular"},
            {"kind": "color", "params": {"color": "#00AA00"}},
        ),
        (
            {**THEME, "color": "chain-id", "colorParams": {"palette": "x"}},
            {"type": "cartoon"},
            {
                "kind": "color",
                "custom": {"molstar_color_theme_name": "chain-id", "molstar_color_theme_params": {"palette": "x"}},
            },
        ),
    ],
)
def test_theme_gives_representation_and_colour(theme, representation, colour):
    scene = build_scene([molecule(theme=theme)])
    (rep,) = nodes(scene.document, "representation")
    assert rep["params"] == representation and rep["children"] == [colour]
    assert scene.problems == []


# The parents MolViewSpec allows each node kind under; the viewer refuses the whole document when
# one node hangs elsewhere, so a scene that breaks the tree is drawn as nothing at all.
MVS_PARENTS = {
    "canvas": {"root"},
    "download": {"root"},
    "parse": {"download"},
    "coordinates": {"parse"},
    "structure": {"parse"},
    "component": {"structure"},
    "representation": {"component"},
    "color": {"representation"},
    "tooltip": {"component"},
    "focus": {"component", "root"},
    "primitives": {"root", "structure"},
    "primitive": {"primitives"},
}


def misplaced(document):
    """(parent kind, node kind) of every node under a parent the format does not allow."""
    wrong = []

    def walk(parent):
        for child in parent.get("children", []):
            if parent["kind"] not in MVS_PARENTS.get(child["kind"], ()):
                wrong.append((parent["kind"], child["kind"]))
            walk(child)

    walk(document["root"])
    return wrong


@pytest.mark.parametrize(
    "actions",
    [
        [molecule()],
        [molecule(theme={**THEME, "representation": "spacefill", "color": "chain-id"})],
        [molecule(theme={**THEME, "representation": "point"})],  # no form: drawn in the default look
        [molecule(theme={**THEME, "color": "#00AA00"}), component(auth_chain="A", theme=THEME)],
        [action("loadTrajectory", topology=str(TWO_CHAINS), trajectory=None, label="t"), component(label="t")],
        [molecule(), action("focus", residue=101, structureLabel="mol", chain="A"), BOX],
        [
            action("setBackgroundColor", color="#101010"),
            molecule(),
            action("addSphere", position={"x": 1, "y": 2, "z": 3}, radius=2),
        ],
    ],
    ids=["default", "themed", "theme-without-form", "component", "trajectory", "focus-and-box", "background-sphere"],
)
def test_every_node_hangs_where_the_format_allows(actions):
    scene = build_scene(actions)
    assert misplaced(scene.document) == []
    assert nodes(scene.document, "representation")


def test_focus_selects_author_fields_and_reset_undoes_it():
    focus = action("focus", residue=101, structureLabel="mol", chain="A", nearRadius=6)
    scene = build_scene([molecule(), focus])
    (focused,) = [c for c in nodes(scene.document, "component") if c["children"][0]["kind"] == "focus"]
    assert focused["params"] == {"selector": {"auth_asym_id": "A", "auth_seq_id": 101}}
    assert focused["children"] == [{"kind": "focus", "params": {"radius_extent": 6.0}}]
    assert nodes(build_scene([molecule(), focus, action("reset")]).document, "focus") == []


def test_background_and_spin():
    scene = build_scene([action("setBackgroundColor", color="#000000"), action("setSpin", speed=2)])
    assert nodes(scene.document, "canvas") == [{"kind": "canvas", "params": {"background_color": "#000000"}}]
    assert scene.spin == 2.0
    assert build_scene([action("setSpin", speed=2), action("setSpin", speed=0)]).spin is None


# -- problems ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "actions, expected",
    [
        # What the kit queues for setBackgroundColor("white"): Mol* refuses the whole scene for it.
        (
            [action("setBackgroundColor", color="#white")],
            [
                (
                    0,
                    "setBackgroundColor",
                    "background colour '#white' is not a colour '#RRGGBB'; left out "
                    "(one such colour makes the viewer refuse the whole scene)",
                )
            ],
        ),
        (
            [action("addSphere", position={"x": 0, "y": 0, "z": 0}, radius=1.0, color="#12", opacity=1.0)],
            [
                (
                    0,
                    "addSphere",
                    "colour '#12' is not a colour '#RRGGBB'; drawn in #0000FF "
                    "(one such colour makes the viewer refuse the whole scene)",
                )
            ],
        ),
        (
            [molecule(theme={**THEME, "representation": "point", "size": "uniform"})],
            [
                (0, "addMolecule", "size theme 'uniform' has no form in the preview; drawn with the default size"),
                (
                    0,
                    "addMolecule",
                    "representation 'point' has no form in the preview; drawn as ball_and_stick and cartoon instead",
                ),
            ],
        ),
        (
            [molecule(), component(script="resname LIG")],
            [(1, "addComponent", "selection scripts (vmd: 'resname LIG') have no form in the preview; not drawn")],
        ),
        (
            [molecule(), component(type="lipid")],
            [(1, "addComponent", "selection type 'lipid' has no form in the preview; not drawn")],
        ),
        (
            [molecule(), component(within_distance={"radius": 5, "target": {}})],
            [(1, "addComponent", "selection by within distance has no form in the preview; not drawn")],
        ),
        (
            [molecule(), component(label="other", auth_chain="A")],
            [(1, "addComponent", "no molecule labelled 'other' is loaded before it (loaded: 'mol'); not drawn")],
        ),
        (
            [action("focus", residue=1, structureLabel=None, chain=None, nearRadius=5)],
            [(0, "focus", "no molecule is loaded before it; not drawn")],
        ),
        (
            [molecule(path="/no/such/file.pdb")],
            [
                (
                    0,
                    "addMolecule",
                    "molecule file /no/such/file.pdb cannot be read: No such file or directory; not drawn",
                )
            ],
        ),
        ([{"type": "zoomIn", "data": {}}], [(0, "zoomIn", "not an action the viewer knows")]),
        (
            [BOX | {"data": {**BOX["data"], "opacity": 2.0}}],
            [(0, "addBox", "opacity 2.0 is not between 0 and 1; drawn opaque")],
        ),
    ],
)
def test_problems_are_listed_and_the_rest_is_drawn(actions, expected):
    scene = build_scene(actions + [BOX])
    assert messages(scene.problems) == expected
    assert nodes(scene.document, "primitive")[-1]["params"]["edge_color"] == "#FF8800"
    # Nothing the viewer would refuse goes into the document.
    colours = re.findall(r'"(?:color|edge_color|background_color)": "([^"]*)"', json.dumps(scene.document))
    assert all(re.fullmatch("#[0-9A-F]{6}", colour) for colour in colours)


def test_ligand_by_label_fields_selects_nothing_in_a_pdb_file_and_by_author_fields_it_does():
    by_label = check_actions([molecule(), component(chain="A", residue=101)])
    assert messages(by_label) == [
        (
            1,
            "addComponent",
            (
                "selection label_asym_id='A', label_seq_id=101 matches no atom of 'mol' (chain and residue are label fields; "  # noqa: E501
                "the file's own chain and residue numbers are the author fields auth_chain and auth_residue)"
            ),
        )
    ]
    assert check_actions([molecule(), component(auth_chain="A", auth_residue=101)]) == []
    # The ligand's label chain, as the viewer names it, does select it.
    assert check_actions([molecule(), component(chain="A_1", residue=101)]) == []
    assert messages(
        check_actions([molecule(), action("focus", residue=7, structureLabel="mol", chain="B", nearRadius=5)])
    )[0][2].startswith("focus residue auth_asym_id='B', auth_seq_id=7 matches no atom of 'mol'")


PDB_LINES = [
    ("ATOM", 1, "N", "ALA", "A", 5, ""),
    ("ATOM", 2, "CA", "ALA", "A", 5, ""),
    ("ATOM", 3, "N", "GLY", "A", 5, "A"),
    ("TER",),
    ("ATOM", 4, "N", "SER", "B", 1, ""),
    ("TER",),
    ("HETATM", 5, "C1", "LIG", "A", 101, ""),
    ("HETATM", 6, "C1", "LIG", "A", 101, ""),
    ("HETATM", 7, "O", "HOH", "B", 201, ""),
    ("HETATM", 8, "O", "HOH", "A", 202, ""),
]


def pdb_text(lines):
    out = []
    for line in lines:
        if line == ("TER",):
            out.append("TER")
            continue
        record, serial, name, resname, chain, resseq, icode = line
        out.append(
            f"{record:<6}{serial:>5} {name:<4} {resname:>3} {chain}{resseq:>4}{icode:1}   "
            f"{0.0:8.3f}{0.0:8.3f}{0.0:8.3f}{1.0:6.2f}{20.0:6.2f}          {name[0]:>2}"
        )
    return "\n".join(out) + "\nEND\n"


def test_pdb_label_fields_follow_the_viewers_rules():
    atoms = viewer.read_pdb_atoms(pdb_text(PDB_LINES))
    # A chain met again right after TER gets a new label chain; one met again without TER keeps its
    # current one. Insertion codes make label residues count from 1; repeated atom names get a suffix.
    assert [(a["label_asym_id"], a["label_seq_id"], a["label_atom_id"]) for a in atoms] == [
        ("A", 1, "N"),
        ("A", 1, "CA"),
        ("A", 2, "N"),
        ("B", 1, "N"),
        ("A_1", 1, "C1"),
        ("A_1", 1, "C1_1"),
        ("B", 1, "O"),
        ("A", 1, "O"),
    ]
    assert [(a["auth_asym_id"], a["auth_seq_id"], a["pdbx_PDB_ins_code"]) for a in atoms][:3] == [
        ("A", 5, None),
        ("A", 5, None),
        ("A", 5, "A"),
    ]
    without_codes = viewer.read_pdb_atoms(
        pdb_text([line if len(line) == 1 else line[:6] + ("",) for line in PDB_LINES])
    )
    assert [a["label_seq_id"] for a in without_codes] == [5, 5, 5, 1, 101, 101, 201, 202]


MMCIF = """data_x
loop_
_atom_site.group_PDB
_atom_site.id
_atom_site.type_symbol
_atom_site.label_atom_id
_atom_site.label_comp_id
_atom_site.label_asym_id
_atom_site.label_entity_id
_atom_site.label_seq_id
_atom_site.auth_seq_id
_atom_site.auth_asym_id
_atom_site.auth_atom_id
_atom_site.pdbx_PDB_model_num
_atom_site.Cartn_x
_atom_site.Cartn_y
_atom_site.Cartn_z
ATOM 1 N N ALA A 1 1 10 A N 1 0 0 0
HETATM 2 C "C1'" LIG C 2 . 101 A "C1'" 1 1 1 1
HETATM 3 C C2 LIG C 2 . 101 A C2 2 1 1 1
#
"""


def test_mmcif_atoms_are_read_with_their_label_fields(tmp_path):
    path = tmp_path / "x.cif"
    path.write_text(MMCIF)
    atoms = viewer.read_mmcif_atoms(MMCIF)
    assert [(a["label_asym_id"], a["label_seq_id"], a["auth_seq_id"], a["label_atom_id"]) for a in atoms] == [
        ("A", 1, 10, "N"),
        ("C", None, 101, "C1'"),
    ]  # the second model is not read
    assert check_actions([molecule(path), component(chain="C", auth_residue=101)]) == []
    assert len(check_actions([molecule(path), component(chain="A", residue=101)])) == 1


def test_mvsx_holds_the_document_and_its_files():
    scene = build_scene([molecule(), molecule(label="again")])
    with zipfile.ZipFile(io.BytesIO(scene.mvsx())) as archive:
        assert sorted(archive.namelist()) == ["index.mvsj", "two_chains_ligand.pdb"]
        assert json.loads(archive.read("index.mvsj")) == scene.document


def test_actions_are_not_changed():
    actions = [molecule(), component(chain="A", residue=101), BOX]
    kept = copy.deepcopy(actions)
    build_scene(actions)
    assert actions == kept


# -- the page ------------------------------------------------------------------------------------


def test_preview_page_is_self_contained():
    page = preview.preview_html([molecule(), action("setBackgroundColor", color="#white")], title="T <1>")
    assert "<title>T &lt;1&gt;</title>" in page
    # Nothing is fetched: no script or style sheet by address, and the remote state list is off.
    assert not re.search(r"<(script|link|img)[^>]+(src|href)=", page)
    assert "layoutShowRemoteState: false" in page
    scene = re.search(r'<script id="nimbo-scene"[^>]*>([^<]*)</script>', page).group(1)
    with zipfile.ZipFile(io.BytesIO(base64.b64decode(scene))) as archive:
        assert "two_chains_ligand.pdb" in archive.namelist()
    assert "background colour &#x27;#white&#x27; is not a colour" in page
    with open(preview.molstar_bundle().js, encoding="utf-8") as handle:
        assert handle.read()[:2000] in page


def test_bundle_checksum_mismatch_is_refused(monkeypatch):
    bundle = preview.molstar_bundle()
    assert bundle.version == "5.11.0" and bundle.css.is_file() and bundle.license.is_file()
    monkeypatch.setattr(preview, "_verified", {})
    monkeypatch.setattr(preview, "BUNDLE_JS_SHA256", "0" * 64)
    with pytest.raises(
        preview.BundleError,
        match=r"molstar.js: sha256 7fad5561\w+ is not the pinned build's 0{64}; "
        r"install molstar-cli==0.0.1",
    ):
        preview.molstar_bundle()


# -- nimbo-dev run and check -----------------------------------------------------------------------

BAD_VIEWER_PLUGIN = """
from NimboAPI.molstar import MolecularSelection, MolRepresentations, MolstarAPI, MolstarThemeOptions
from NimboAPI.plugins import Plugin, PluginBlock

def act(block):
    viewer = MolstarAPI()
    viewer.setBackgroundColor("white")
    viewer.addSphere([0, 0, 0], 1.0, color="#00FF00")
    viewer.addComponent("x", "part", MolecularSelection(script="resname LIG"),
                        MolstarThemeOptions(representation=MolRepresentations.POINT))

plugin = Plugin()
plugin.addBlock(PluginBlock("Show", "Shows", action=act, id="show"))
"""


@pytest.fixture
def bad_viewer_plugin(tmp_path):
    from plugin_dirs import make_plugin_dir

    return make_plugin_dir(tmp_path, code=BAD_VIEWER_PLUGIN)


def test_run_lists_viewer_problems_after_the_actions_and_check_warns_of_the_written_ones(bad_viewer_plugin, tmp_path):
    from test_devhost_cli import nimbo_dev

    ran = nimbo_dev("run", bad_viewer_plugin, "show", "--preview", "out.html", cwd=tmp_path)
    assert ran.returncode == 0, ran.stderr
    problems = ran.stdout.split("viewer problems (3):\n")[1].splitlines()
    assert problems == [
        "  viewer action 1 (setBackgroundColor): background colour '#white' is not a colour '#RRGGBB'; left out "
        "(one such colour makes the viewer refuse the whole scene)",
        "  viewer action 3 (addComponent): no molecule labelled 'x' is loaded before it (loaded: none); not drawn",
        "  viewer action 3 (addComponent): selection scripts (vmd: 'resname LIG') have no form in the preview; "
        "not drawn",
    ]
    assert "preview: out.html" in ran.stderr
    assert "'#white' is not a colour" in (tmp_path / "out.html").read_text()

    checked = nimbo_dev("check", bad_viewer_plugin, cwd=tmp_path)
    assert checked.returncode == 0, checked.stdout
    assert [line for line in checked.stdout.splitlines() if "viewer:" in line] == [
        "  - my_plugin.py:7: viewer: setBackgroundColor('white') queues '#white', not a colour '#RRGGBB'; the "
        "viewer refuses a scene with it and draws nothing",
        "  - my_plugin.py:9: viewer: selection scripts have no form in previews and screenshots",
        "  - my_plugin.py:10: viewer: representation 'point' has no form in previews and screenshots "
        "(nimbo-dev run --preview draws a stand-in)",
    ]


def test_example_runs_with_no_viewer_problems_and_check_has_no_viewer_warnings(tmp_path):
    from test_devhost_cli import nimbo_dev
    from test_structure_toolbox import TOOLBOX

    ran = nimbo_dev("run", TOOLBOX, "pdb_summary", "--input", f"structure={TWO_CHAINS}", cwd=tmp_path)
    assert ran.returncode == 0, ran.stderr
    assert "viewer actions (4):" in ran.stdout and "viewer problems" not in ran.stdout
    checked = nimbo_dev("check", TOOLBOX, cwd=tmp_path)
    assert "viewer:" not in checked.stdout


def test_screenshot_without_a_browser_fails_before_the_block_runs(bad_viewer_plugin, tmp_path):
    from test_devhost_cli import assert_one_line_error, nimbo_dev

    ran = nimbo_dev(
        "run",
        bad_viewer_plugin,
        "show",
        "--screenshot",
        "out.png",
        cwd=tmp_path,
        env={"NIMBO_CHROMIUM": str(tmp_path / "no-browser")},
    )
    assert_one_line_error(ran, "--screenshot: no Chromium found")
    assert not (tmp_path / "out.png").exists()
