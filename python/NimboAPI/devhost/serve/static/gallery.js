// The block gallery: one form per block, built from the block's dictionary as the host's
// front-end receives it (GET /api/plugin), run through POST /api/blocks/<id>/run and
// followed by polling GET /api/runs/<run>.
"use strict";

const TEXT = new Set(["string", "smiles", "chain", "chain_interactive", "residue", "atom", "heterores",
                      "stdres", "structure", "multiple_structure", "any"]);
const AREA = new Set(["text_area", "code"]);
const NUMBER = new Set(["number", "integer", "float"]);
const BOOL = new Set(["boolean", "checkbox"]);
const CHOICE = new Set(["string[]", "number[]", "radio", "string", "number", "integer", "float"]);

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === false || value === null || value === undefined) continue;
    if (key === "text") node.textContent = value;
    else node.setAttribute(key, value === true ? "" : value);
  }
  for (const child of children) node.append(child);
  return node;
}

function shownValue(value) {
  return value === null || value === undefined ? "" : String(value);
}

// A control for one variable: {node, get()} where get() gives the field the server reads
// (text as --set reads it, {value} for exact values, {group}, {rows}).
function control(variable, value) {
  const type = String(variable.type);
  const disabled = Boolean(variable.disabled);
  if (type === "group") {
    const members = (variable.variables || []).map(member => [member.id, field(member, member.value)]);
    const box = el("fieldset", {"class": "group", "data-variable": variable.id}, el("legend", {text: variable.name}));
    for (const [, member] of members) box.append(member.node);
    return {node: box, get: () => ({group: Object.fromEntries(members.map(([id, m]) => [id, m.get()]))})};
  }
  if (type === "_list") return listControl(variable, value);
  const allowed = Array.isArray(variable.allowedValues) && variable.allowedValues.length ? variable.allowedValues : null;
  if (allowed && CHOICE.has(type)) {
    const select = el("select", {name: variable.id, disabled});
    if (!variable.required) select.append(el("option", {value: "", text: "(none)"}));
    allowed.forEach((choice, index) => select.append(el("option", {value: String(index), text: shownValue(choice)})));
    const at = allowed.findIndex(choice => JSON.stringify(choice) === JSON.stringify(value));
    select.value = at >= 0 ? String(at) : (variable.required ? "0" : "");
    return {node: select, get: () => ({value: select.value === "" ? null : allowed[Number(select.value)]})};
  }
  if (BOOL.has(type)) {
    const box = el("input", {type: "checkbox", name: variable.id, disabled});
    box.checked = Boolean(value);
    return {node: box, get: () => ({value: box.checked})};
  }
  if (AREA.has(type)) {
    const area = el("textarea", {name: variable.id, placeholder: variable.placeholder, disabled});
    area.value = shownValue(value);
    return {node: area, get: () => area.value};
  }
  if (type === "file" || type === "folder") {
    const input = el("input", {name: variable.id, list: "plugin-files", size: 50, disabled,
                               placeholder: variable.placeholder || "a path, relative to the plugin folder"});
    input.value = shownValue(value);
    const box = el("span", {"class": "file"}, input);
    if (type === "file") {
      const upload = el("input", {type: "file", "class": "upload", disabled});
      upload.addEventListener("change", async () => {
        const file = upload.files[0];
        if (!file) return;
        const answer = await fetch("/api/upload?name=" + encodeURIComponent(file.name), {method: "POST", body: file});
        const data = await answer.json();
        if (answer.ok) input.value = data.path;
      });
      box.append(upload);
    }
    return {node: box, get: () => resolvePath(input.value)};
  }
  if (TEXT.has(type) || NUMBER.has(type) || type === "password") {
    const input = el("input", {name: variable.id, disabled, placeholder: variable.placeholder,
                               type: type === "password" ? "password" : "text",
                               inputmode: NUMBER.has(type) ? "decimal" : null});
    input.value = shownValue(value);
    return {node: input, get: () => input.value};
  }
  // Objects, ranges, boxes, spheres and the like: their JSON text, read as --set reads it.
  const area = el("textarea", {name: variable.id, "class": "json", disabled,
                               placeholder: variable.placeholder || "JSON"});
  area.value = value === null || value === undefined ? "" : JSON.stringify(value);
  return {node: area, get: () => area.value};
}

let pluginDirectory = "";
function resolvePath(text) {
  if (!text || text.startsWith("/")) return text;
  return pluginDirectory + "/" + text;
}

function listControl(variable, value) {
  const columns = variable.variables || [];
  const table = el("table", {"class": "list", "data-variable": variable.id});
  const head = el("tr");
  for (const column of columns) head.append(el("th", {text: column.name, title: column.description}));
  head.append(el("th"));
  table.append(head);
  const rows = [];
  function addRow(row) {
    const cells = columns.map(column => [column.id, control(column, row[column.id] ?? column.value)]);
    const line = el("tr");
    for (const [, cell] of cells) line.append(el("td", {}, cell.node));
    const remove = el("button", {type: "button", text: "remove", disabled: Boolean(variable.disabled)});
    const entry = {line, cells};
    remove.addEventListener("click", () => { rows.splice(rows.indexOf(entry), 1); line.remove(); });
    line.append(el("td", {}, remove));
    table.append(line);
    rows.push(entry);
  }
  for (const row of Array.isArray(value) ? value : []) addRow(row);
  const add = el("button", {type: "button", "class": "add-row", text: "add row", disabled: Boolean(variable.disabled)});
  add.addEventListener("click", () => addRow({}));
  return {node: el("div", {}, table, add),
          get: () => ({rows: rows.map(r => Object.fromEntries(r.cells.map(([id, cell]) => [id, cell.get()])))})};
}

// A labelled field: the control, its name, whether it is required and its help text.
function field(variable, value) {
  const made = control(variable, value);
  const node = el("div", {"class": "field" + (variable.required ? " required" : ""), "data-field": variable.id},
                  el("label", {text: variable.name, title: variable.id}), made.node);
  if (variable.description) node.append(el("div", {"class": "help", text: variable.description}));
  return {node, get: made.get, disabled: Boolean(variable.disabled)};
}

function fields(variables) {
  return variables.map(variable => [variable.id, field(variable, variable.value)]);
}

function values(list) {
  return Object.fromEntries(list.filter(([, f]) => !f.disabled).map(([id, f]) => [id, f.get()]));
}

function blockForm(block) {
  const section = el("section", {"class": "block", "data-block": block.id},
                     el("h2", {}, block.name + " ", el("span", {"class": "id", text: block.id + " (" + block.type + ")"})));
  if (block.description) section.append(el("p", {text: block.description}));
  const form = el("form");
  const settings = fields(block.variables || []);
  if (settings.length) {
    const box = el("fieldset", {"class": "settings"}, el("legend", {text: "Settings"}));
    for (const [, f] of settings) box.append(f.node);
    form.append(box);
  }
  const groups = block.inputs || [];
  const groupFields = {};
  let groupSelect = null;
  if (groups.length) {
    const box = el("fieldset", {"class": "inputs"}, el("legend", {text: "Inputs"}));
    if (groups.length > 1) {
      groupSelect = el("select", {name: "inputGroup"});
      for (const group of groups) groupSelect.append(el("option", {value: group.id, text: group.name}));
      groupSelect.value = block.selectedInputGroup;
      box.append(el("label", {}, "Input group ", groupSelect));
    }
    for (const group of groups) {
      const part = el("div", {"class": "input-group", "data-group": group.id});
      groupFields[group.id] = fields(group.variables || []);
      for (const [, f] of groupFields[group.id]) part.append(f.node);
      box.append(part);
    }
    const show = () => {
      for (const part of box.querySelectorAll(".input-group")) part.hidden = part.dataset.group !== selectedGroup();
    };
    const selectedGroup = () => groupSelect ? groupSelect.value : groups[0].id;
    if (groupSelect) groupSelect.addEventListener("change", show);
    show();
    form.append(box);
  }
  const button = el("button", {type: "submit", "class": "run", text: "Run"});
  const message = el("div", {"class": "error", role: "alert"});
  form.append(button, message);
  const runBox = el("div", {"class": "run-box"});
  section.append(form, runBox);
  form.addEventListener("submit", async event => {
    event.preventDefault();
    message.textContent = "";
    const group = groupSelect ? groupSelect.value : (groups[0] ? groups[0].id : null);
    const body = {settings: values(settings), inputs: group ? values(groupFields[group]) : {},
                  inputGroup: group, remote: document.getElementById("remote").value};
    const answer = await fetch("/api/blocks/" + encodeURIComponent(block.id) + "/run",
                               {method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(body)});
    const data = await answer.json();
    if (!answer.ok) { message.textContent = data.error; return; }
    follow(data.run, block, runBox);
  });
  return section;
}

// A configuration block: its settings, saved into the plugin's configuration file as the
// host's configuration page saves them; every later run reads them from there.
function configForm(config) {
  const section = el("section", {"class": "block config", "data-config": config.id},
                     el("h2", {}, "Configuration: " + config.name + " ", el("span", {"class": "id", text: config.id})));
  const form = el("form");
  const settings = fields(config.variables || []);
  for (const [, f] of settings) form.append(f.node);
  const message = el("div", {"class": "error", role: "alert"});
  const saved = el("div", {"class": "saved"});
  form.append(el("button", {type: "submit", "class": "save", text: "Save"}), message, saved);
  section.append(form);
  form.addEventListener("submit", async event => {
    event.preventDefault();
    message.textContent = saved.textContent = "";
    const answer = await fetch("/api/config/" + encodeURIComponent(config.id),
                               {method: "POST", headers: {"Content-Type": "application/json"},
                                body: JSON.stringify({settings: values(settings)})});
    const data = await answer.json();
    if (!answer.ok) { message.textContent = data.error; return; }
    saved.textContent = "saved: " + JSON.stringify(data.config);
  });
  return section;
}

async function follow(runId, block, box) {
  box.replaceChildren();
  const state = el("div", {"class": "state", text: "queued"});
  const live = el("pre", {"class": "live"});
  box.append(state, live);
  let next = 0;
  for (;;) {
    const answer = await fetch(`/api/runs/${runId}?since=${next}`);
    const data = await answer.json();
    for (const event of data.events) live.append(event.text + "\n");
    next = data.next;
    state.textContent = data.state;
    if (data.state === "finished" || data.state === "failed") { showResult(runId, data, box); return; }
    await new Promise(resolve => setTimeout(resolve, 250));
  }
}

function showResult(runId, data, box) {
  if (data.error) box.append(el("h3", {text: "Error"}), el("pre", {"class": "error run-error", text: data.error}));
  const result = data.result;
  if (!result) return;
  box.append(el("h3", {text: "Outputs"}), el("pre", {"class": "outputs", text: JSON.stringify(result.outputs, null, 2)}));
  if (result.printed) box.append(el("h3", {text: "Printed"}), el("pre", {"class": "printed", text: result.printed}));
  if (result.logs.length) {
    const list = el("ul", {"class": "logs"});
    for (const line of result.logs) list.append(el("li", {text: line}));
    box.append(el("h3", {text: "Log records"}), list);
  }
  if (result.slurm) box.append(el("p", {"class": "slurm", text: "slurm: " + result.slurm}));
  box.append(el("h3", {text: `Viewer (${result.actions.length} queued actions)`}));
  if (result.actions.length) {
    box.append(el("iframe", {"class": "viewer", src: `/api/runs/${runId}/preview`, title: "viewer"}));
  }
  const actions = el("details", {}, el("summary", {text: "queued actions"}),
                     el("pre", {"class": "actions", text: result.actions.map(a => JSON.stringify(a)).join("\n")}));
  box.append(actions);
}

async function main() {
  const answer = await fetch("/api/plugin");
  const plugin = await answer.json();
  pluginDirectory = plugin.directory;
  document.getElementById("remote").value = plugin.remote;
  document.getElementById("where").textContent = plugin.directory;
  for (const warning of plugin.warnings || []) document.getElementById("warnings").append(el("li", {text: warning}));
  if (!plugin.ok) {
    document.getElementById("title").textContent = "Plugin folder";
    document.getElementById("findings").hidden = false;
    document.getElementById("report").textContent = plugin.report;
    return;
  }
  document.getElementById("title").textContent = `${plugin.name} (${plugin.id})`;
  document.title = `${plugin.name}: nimbo-dev serve`;
  const nav = document.getElementById("pages");
  for (const page of plugin.pages) {
    const endpoints = page.endpoints.map(e => `${e.methods.join("/")} ${e.url}`).join(", ");
    nav.append(el("a", {href: page.url, target: "_blank", title: endpoints || "no endpoints", text: "Page: " + page.name}));
  }
  const files = await (await fetch("/api/files")).json();
  const list = document.getElementById("plugin-files");
  for (const name of files.files) list.append(el("option", {value: name}));
  const main = document.getElementById("blocks");
  for (const block of plugin.blocks) main.append(blockForm(block));
  for (const config of plugin.configs || []) main.append(configForm(config));
  document.body.dataset.ready = "true";
}

main();
