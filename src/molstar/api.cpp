// MolstarAPI: viewer actions queued on the running flow.
//
// Each action checks its arguments and builds its whole dictionary before
// handing it to _emitAction, so a bad argument never leaves a half-made
// action in the flow's queue.  Actions are looked up as self._emitAction and
// the flow as self._flow, as ordinary methods would, so the host may set the
// flow on the class or on the shared instance and subclasses may intercept.
#include <nanobind/nanobind.h>

#include <array>
#include <cmath>
#include <initializer_list>

#include "common/args.h"
#include "common/classdef.h"
#include "common/dict.h"
#include "common/errors.h"
#include "common/key_table.h"
#include "common/log.h"
#include "common/mapping.h"
#include "common/pyclass.h"
#include "state.h"

namespace nimbo::molstar {

namespace {

// Action types the front-end dispatches on.

const char kNoFlow[] = "Could not run the MolstarAPI. No flow is currently running";
// Raised as ValueError by add_component when either label is None or empty, or when the selection
// is falsy; the message names only the labels, though a missing selection also triggers it.
const char kMissingComponent[] =
    "Missing parameters. Cannot create a molecular component if the label or the selection label is not given.";
// kBadCenter and kBadSides are prefixes: the caller appends the list's text and a closing quote.
// kBadCenter serves both add_sphere's length check and add_box's vector3.
const char kBadCenter[] = "Center must be a 3 dimensional list of numbers [x, y, z]. Got value '";
const char kBadSides[] = "Sides must be a 3 dimensional list of numbers [a, b, c]. Got value '";

// Calls os.path.<function>(path) on the os.path module that register_imports stored in state, so
// it relies on that registration having run first.
nb::object os_path(const Key &function, nb::handle path) { return getattr(state.os_path.get(), function)(path); }

// None and "" count alike, so callers fall back to a default label for either.
// PyUnicode_GET_LENGTH does no type check, so every caller first runs arg::exact_str or
// arg::str_or_none on the argument.
bool non_empty(nb::handle str_or_none) { return !str_or_none.is_none() && PyUnicode_GET_LENGTH(str_or_none.ptr()) > 0; }

// None passes through; any other object has its k_model_dump method called, so a theme model
// reaches the action as plain data.
nb::object dump_or_none(nb::handle model) {
    if (model.is_none()) return nb::none();
    return getattr(model, k_model_dump)();
}

// Python float(value): numbers and numeric text.
nb::object to_float(nb::handle value) {
    // Calls the float type itself, so numeric text such as "1.5" is accepted as well as int, float
    // and bool. float("nan") and float("inf") also succeed here, which is why callers check
    // finiteness afterwards.
    PyObject *r = PyObject_CallOneArg((PyObject *) &PyFloat_Type, value.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// The viewer reads actions as JSON, which has no NaN or infinity: such a
// value would be queued and then break the whole batch in the front-end.
[[noreturn]] void raise_not_finite(const char *name, nb::handle shown) {
    // `shown` is either the converted value or the whole list argument. For example, center [0,
    // "inf", 1] reports "Argument 'center' must be finite, got [0, 'inf', 1]".
    raise(PyExc_ValueError, Text() << "Argument '" << name << "' must be finite, got " << shown);
}

// Reads the double with no type check, so `number` must already be a float, such as a to_float
// result.
bool finite(nb::handle number) { return std::isfinite(PyFloat_AS_DOUBLE(number.ptr())); }

// A `float` parameter, converted, and finite.
nb::object finite_float(const char *name, nb::handle value) {
    // The message for a NaN or infinity shows the value after conversion.
    nb::object converted = arg::as_float(name, value);
    if (!finite(converted)) raise_not_finite(name, converted);
    return converted;
}

// An `int` parameter; a float NaN or infinity is refused before int() sees it.
nb::object finite_int(const char *name, nb::handle value) {
    // Checking here gives float NaN and infinity the same "must be finite" error as the float
    // parameters. PyFloat_Check also admits float subclasses, which PyFloat_AsDouble reads.
    if (PyFloat_Check(value.ptr()) && !std::isfinite(PyFloat_AsDouble(value.ptr()))) raise_not_finite(name, value);
    return arg::as_int(name, value);
}

// Coordinates converted by to_float, all finite, else the ValueError naming
// the list argument.
void check_finite(const char *name, nb::handle list, std::initializer_list<nb::handle> converted) {
    // Raises at the first non-finite value, reporting the list as the caller passed it rather than
    // the converted values.
    for (nb::handle value : converted)
        if (!finite(value)) raise_not_finite(name, list);
}

// Colours are "#RRGGBB"; authors often leave out the "#".
nb::object hex_color(nb::handle color) {
    // None becomes blue, the default documented for addSphere and addBox. Callers have already
    // ensured `color` is None or a str.
    if (color.is_none()) return nb::str("#0000FF");
    // A string starting with '#' is returned as is. Nothing checks the remaining characters, so
    // "red" becomes "#red" and "" becomes "#".
    if (PyUnicode_GET_LENGTH(color.ptr()) > 0 && PyUnicode_READ_CHAR(color.ptr(), 0) == '#') return nb::borrow(color);
    PyObject *r = PyUnicode_Concat(nb::str("#").ptr(), color.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Three numbers (int, float or bool) converted to floats, else ValueError
// with `message` followed by the list's text.
std::array<nb::object, 3> vector3(nb::handle list, const char *message) {
    std::array<nb::object, 3> items;
    // The list must already be an exact list, since PyList_GET_SIZE does no check. A wrong length
    // skips the loop, so one message covers both a bad length and a bad item.
    bool valid = PyList_GET_SIZE(list.ptr()) == 3;
    for (Py_ssize_t i = 0; valid && i < 3; ++i) {
        items[i] = item_at(list, i);
        // bool passes because it subclasses int. Text fails here, unlike add_sphere's centre, so
        // [1, 2, "3"] is refused.
        valid = PyLong_Check(items[i].ptr()) || PyFloat_Check(items[i].ptr());
    }
    if (!valid) raise(PyExc_ValueError, Text() << message << list << "'");
    // Conversion runs only once all three items are known numbers. For example, [True, 2, 3.5]
    // becomes 1.0, 2.0, 3.5.
    for (auto &value : items) value = to_float(value);
    return items;
}

// The {type, data} wrapper is built in full before _emitAction is called. `name` is the action
// string that emit_action logs, while `type` is what the front-end dispatches on.
void queue(nb::handle self, const char *name, const Key &type, nb::handle data) {
    nb::dict action = DictBuilder().set(k_type, type).set(k_data, data).finish();
    getattr(self, k_emitAction_attr)(name, action);
}

void emit_action(nb::handle self, nb::handle action, nb::handle data) {
    // `data` is modified in place below with PyDict_SetItem, so it must be an exact dict.
    arg::exact_str("action", action);
    arg::exact_dict("data", data);
    log::debug("Mol* action %s", action);
    // One read of the flow: the host may clear it from another thread.
    nb::object flow = getattr(self, k_flow_attr);
    // Raises plain Exception, as _emitAction's docstring states.
    if (flow.is_none()) raise(PyExc_Exception, Text() << kNoFlow);
    // Both flow attributes are read before `data` is touched, so a flow lacking either one fails
    // with the caller's dict unchanged.
    nb::object saved_id = getattr(flow, k_savedID);
    nb::object append = getattr(getattr(flow, k_pendingActions), k_append);
    // savedID goes into the caller's dict itself, replacing any existing entry. Through queue,
    // that dict is the {type, data} wrapper, not the inner data.
    if (PyDict_SetItem(data.ptr(), k_savedID.ptr(), saved_id.ptr()) < 0) throw nb::python_error();
    append(data);
}

void add_molecule(nb::handle self, nb::handle filePath, nb::handle label, nb::handle theme) {
    arg::exact_str("filePath", filePath);
    arg::str_or_none("label", label);
    // Both names derive from the path as given: "data/x.pdb" yields basename "x.pdb", and abspath
    // resolves it against the host process's working directory.
    nb::object file_name = os_path(k_basename, filePath);
    nb::object abs_path = os_path(k_abspath, filePath);

    DictBuilder options;
    // An empty or missing label falls back to the file name. For example, label "" with filePath
    // "a/b.cif" gives "b.cif".
    options.set(k_label, non_empty(label) ? nb::borrow(label) : file_name);
    options.set(k_theme, dump_or_none(theme));
    DictBuilder d;
    d.set(k_fileName, file_name);
    // molContent carries the absolute path string, not the file's contents.
    d.set(k_molContent, abs_path);
    d.set(k_options, options.finish());
    queue(self, "loadMolecule", k_addMolecule, d.finish());
}

void add_component(nb::handle self, nb::handle label, nb::handle selectionLabel, nb::handle selection,
                   nb::handle theme) {
    arg::exact_str("label", label);
    arg::exact_str("selectionLabel", selectionLabel);
    // Both labels are str by now, so non_empty only tests their length. A falsy selection such as
    // None is refused before k_model_dump is called on it.
    if (!non_empty(label) || !non_empty(selectionLabel) || !arg::truth(selection))
        raise(PyExc_ValueError, Text() << kMissingComponent);

    DictBuilder options;
    // Unlike theme, the selection is dumped unconditionally, since the check above rules out None.
    options.set(k_selection, getattr(selection, k_model_dump)());
    options.set(k_theme, dump_or_none(theme));
    DictBuilder d;
    d.set(k_label, label);
    d.set(k_selectionLabel, selectionLabel);
    d.set(k_options, options.finish());
    queue(self, "addComponent", k_addComponent, d.finish());
}

void load_trajectory(nb::handle self, nb::handle topology, nb::handle trajectory, nb::handle label) {
    arg::exact_str("topology", topology);
    arg::exact_str("trajectory", trajectory);
    arg::str_or_none("label", label);
    nb::object topology_path = os_path(k_abspath, topology);
    nb::object trajectory_path = os_path(k_abspath, trajectory);
    // File names are taken from the absolute paths, not the raw ones. So topology "top/" yields
    // "top", where a basename of the raw path would give "".
    nb::object topology_name = os_path(k_basename, topology_path);

    DictBuilder d;
    d.set(k_topology, topology_path);
    d.set(k_topologyFileName, topology_name);
    d.set(k_trajectory, trajectory_path);
    d.set(k_trajectoryFileName, os_path(k_basename, trajectory_path));
    // An empty or missing label falls back to the topology's file name.
    d.set(k_label, non_empty(label) ? nb::borrow(label) : topology_name);
    queue(self, "loadTrajectory", k_loadTrajectory, d.finish());
}

void focus_residue(nb::handle self, nb::handle residue, nb::handle structureLabel, nb::handle chain,
                   nb::handle nearRadius) {
    // Both integers are converted before the action is built, so a bad nearRadius leaves nothing
    // queued even though residue was valid.
    nb::object residue_number = finite_int("residue", residue);
    arg::str_or_none("structureLabel", structureLabel);
    arg::str_or_none("chain", chain);
    nb::object radius = finite_int("nearRadius", nearRadius);

    DictBuilder d;
    d.set(k_residue, residue_number);
    // structureLabel and chain are sent as given, None included.
    d.set(k_structureLabel, structureLabel);
    d.set(k_chain, chain);
    d.set(k_nearRadius, radius);
    queue(self, "focusResidue", k_focus, d.finish());
}

void add_sphere(nb::handle self, nb::handle center, nb::handle radius, nb::handle color, nb::handle opacity) {
    arg::exact_list("center", center);
    nb::object radius_f = finite_float("radius", radius);
    arg::str_or_none("color", color);
    nb::object opacity_f = finite_float("opacity", opacity);
    // Only the length is checked: the coordinates go through float(), which
    // also reads numeric text.
    if (PyList_GET_SIZE(center.ptr()) != 3) raise(PyExc_ValueError, Text() << kBadCenter << center << "'");

    // Numeric text is accepted here, so ["1", 2, 3.5] gives 1.0, 2.0, 3.5. Non-numeric text raises
    // float()'s own ValueError, not kBadCenter.
    nb::object x = to_float(item_at(center, 0)), y = to_float(item_at(center, 1)), z = to_float(item_at(center, 2));
    // Values like "nan" pass to_float, so finiteness needs its own check.
    check_finite("center", center, {x, y, z});
    DictBuilder position;
    position.set(k_x, x);
    position.set(k_y, y);
    position.set(k_z, z);
    DictBuilder d;
    d.set(k_position, position.finish());
    d.set(k_radius, radius_f);
    d.set(k_color, hex_color(color));
    d.set(k_opacity, opacity_f);
    queue(self, "addSphere", k_addSphere, d.finish());
}

void add_box(nb::handle self, nb::handle center, nb::handle sides, nb::handle lineSize, nb::handle color,
             nb::handle opacity) {
    arg::exact_list("center", center);
    // `sides` may be None; `center` may not.
    arg::list_or_none("sides", sides);
    nb::object line_size = finite_float("lineSize", lineSize);
    arg::str_or_none("color", color);
    nb::object opacity_f = finite_float("opacity", opacity);

    nb::object edges = nb::borrow(sides);
    // None and an empty list both mean a unit box, [1, 1, 1].
    if (edges.is_none() || PyList_GET_SIZE(edges.ptr()) == 0) {
        nb::object one = nb::int_(1);
        edges = new_list(3);
        // PyList_SET_ITEM steals a reference, so each slot takes its own inc_ref of the shared 1.
        for (Py_ssize_t i = 0; i < 3; ++i) PyList_SET_ITEM(edges.ptr(), i, one.inc_ref().ptr());
    }
    // Unlike add_sphere, both lists must hold real int, float or bool items. Sides may be zero or
    // negative; only finiteness is checked.
    std::array<nb::object, 3> c = vector3(center, kBadCenter);
    check_finite("center", center, {c[0], c[1], c[2]});
    std::array<nb::object, 3> s = vector3(edges, kBadSides);
    check_finite("sides", edges, {s[0], s[1], s[2]});

    // The box is the origin (x0, y0, z0) and one edge vector per axis.
    nb::object zero = nb::int_(0);
    // For example, center [1, 2, 3] with sides [4, 5, 6] gives origin (1, 2, 3) and edges (4, 0,
    // 0), (0, 5, 0) and (0, 0, 6).
    DictBuilder position;
    position.set(k_x0, c[0]).set(k_y0, c[1]).set(k_z0, c[2]);
    position.set(k_x1, s[0]).set(k_y1, zero).set(k_z1, zero);
    position.set(k_x2, zero).set(k_y2, s[1]).set(k_z2, zero);
    position.set(k_x3, zero).set(k_y3, zero).set(k_z3, s[2]);
    DictBuilder d;
    d.set(k_position, position.finish());
    // lineSize is sent as the lines' radiusScale, with a fixed 5 radial segments.
    d.set(k_radiusScale, line_size);
    d.set(k_radialSegments, nb::int_(5));
    d.set(k_color, hex_color(color));
    d.set(k_opacity, opacity_f);
    queue(self, "addBox", k_addBox, d.finish());
}

void set_background_color(nb::handle self, nb::handle color) {
    // The colour is required here: None fails exact_str, so hex_color's blue default is never
    // reached.
    arg::exact_str("color", color);
    queue(self, "setBackgroundColor", k_setBackgroundColor, DictBuilder().set(k_color, hex_color(color)).finish());
}

void set_spin(nb::handle self, nb::handle speed) {
    // Any finite speed is queued unchanged, including 0 and negative values.
    nb::object speed_f = finite_float("speed", speed);
    queue(self, "setSpin", k_setSpin, DictBuilder().set(k_speed, speed_f).finish());
}

// The data dict stays empty; emit_action adds savedID only to the outer wrapper.
void reset(nb::handle self) { queue(self, "reset", k_reset, DictBuilder().finish()); }

const char kClassDoc[] =
    "Drives the host's molecular viewer from a block's action.\n\n"
    "Every call of MolstarAPI() returns the one shared instance.  Each method queues one action on the flow\n"
    "that is running (set by the host in _flow); the host forwards the actions to the viewer in order.\n"
    "Distances are in Angstroms, colours are RGB hex strings such as \"#0000FF\", opacity runs from 0.0 to 1.0.";

}  // namespace

void register_api(nb::module_ &m) {
    // SingletonMeta must already be bound by register_imports. _flow defaults to None, so every
    // action raises kNoFlow until the host sets a flow.
    PyClass cls = define_class(m, "MolstarAPI", cls::doc(kClassDoc), cls::metaclass(m.attr("SingletonMeta")),
                               cls::Fields().field("_flow", nb::str("Optional[Flow]"), Py_None));
    // Registered as an ordinary method so queue's attribute lookup finds it, or a subclass's
    // override.
    cls.def("_emitAction", &emit_action, nb::sig("def _emitAction(self, action: str, data: Dict[str, Any]) -> None"),
            "Queue an action on the running flow.\n\n"
            ":param action: name of the action, for the log.\n"
            ":param data: the action dictionary; the flow's savedID is added to it.\n"
            ":raises Exception: when no flow is running.");
    cls.def("addMolecule", &add_molecule,
            nb::sig("def addMolecule(self, filePath: str, label: Optional[str] = None, theme: "
                    "Optional[MolstarThemeOptions] = None) -> None"),
            "Load a molecule file into the viewer.\n\n"
            ":param filePath: path of the molecule file on the machine that runs the host.\n"
            ":param label: name of the loaded structure; the file name when not given.\n"
            ":param theme: how the structure is drawn.");
    cls.def("addComponent", &add_component,
            nb::sig("def addComponent(self, label: str, selectionLabel: str, selection: MolecularSelection, "
                    "theme: Optional[MolstarThemeOptions] = None) -> None"),
            "Add a component for a selection of a loaded structure.\n\n"
            ":param label: name of the loaded structure the component applies to.\n"
            ":param selectionLabel: name of the new component.\n"
            ":param selection: the atoms of the component.\n"
            ":param theme: how the component is drawn.\n"
            ":raises ValueError: when a label or the selection is missing.");
    cls.def("loadTrajectory", &load_trajectory,
            nb::sig("def loadTrajectory(self, topology: str, trajectory: str, label: Optional[str] = None) -> None"),
            "Load a trajectory with its topology into the viewer.\n\n"
            ":param topology: path of the topology file on the machine that runs the host.\n"
            ":param trajectory: path of the trajectory file on the machine that runs the host.\n"
            ":param label: name of the loaded structure; the topology's file name when not given.");
    cls.def("focusResidue", &focus_residue,
            nb::sig("def focusResidue(self, residue: int, structureLabel: Optional[str] = None, chain: "
                    "Optional[str] = None, nearRadius: int = 5) -> None"),
            "Focus the viewer on a residue.\n\n"
            ":param residue: sequence number of the residue.\n"
            ":param structureLabel: the structure to look in.\n"
            ":param chain: the chain ID to look in.\n"
            ":param nearRadius: radius around the residue within which nearby residues are shown.");
    cls.def("addSphere", &add_sphere,
            nb::sig("def addSphere(self, center: List[float], radius: float, color: Optional[str] = None, "
                    "opacity: float = 1.0) -> None"),
            "Draw a sphere.\n\n"
            ":param center: the centre [x, y, z].\n"
            ":param radius: the radius.\n"
            ":param color: RGB hex colour; blue when not given.\n"
            ":param opacity: from 0.0 (transparent) to 1.0 (opaque).\n"
            ":raises ValueError: when the centre does not have three coordinates.");
    cls.def("addBox", &add_box,
            nb::sig("def addBox(self, center: List[float], sides: Optional[List[float]] = None, lineSize: "
                    "float = 1.0, color: Optional[str] = None, opacity: float = 1.0) -> None"),
            "Draw a box as lines along its edges. The box spans from center to center + sides along the "
            "x, y and z axes.\n\n"
            ":param center: despite its name, a corner of the box [x, y, z], not its centre: the corner its "
            "three edges start from (the one with the smallest coordinates when the sides are positive).\n"
            ":param sides: the edge lengths [a, b, c] along x, y and z; a unit box when not given.\n"
            ":param lineSize: width of the lines.\n"
            ":param color: RGB hex colour; blue when not given.\n"
            ":param opacity: from 0.0 (transparent) to 1.0 (opaque).\n"
            ":raises ValueError: when the position or the sides are not three numbers.");
    cls.def("setBackgroundColor", &set_background_color, nb::sig("def setBackgroundColor(self, color: str) -> None"),
            "Set the viewer's background colour.\n\n"
            ":param color: RGB hex colour.");
    cls.def("setSpin", &set_spin, nb::sig("def setSpin(self, speed: float = 1.0) -> None"),
            "Spin the view.\n\n"
            ":param speed: rotation speed; 0 stops the rotation.");
    cls.def("reset", &reset, nb::sig("def reset(self) -> None"), "Reset the viewer.");

    publish(m, cls.obj());
}

}  // namespace nimbo::molstar
