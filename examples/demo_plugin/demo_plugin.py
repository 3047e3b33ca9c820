"""A small plugin: choose a text file, then count its lines on the machine the block runs on.

The host imports this file; ``Plugin()`` finds this folder from the call stack and reads
``plugin.meta`` and ``logo.png`` beside it. Block IDs get the plugin ID as prefix when added.
"""

import shlex

from NimboAPI.plugins import InputBlock, Plugin, PluginBlock, PluginVariable, VariableTypes

plugin = Plugin()

text_file = InputBlock(
    "Text file",
    "Choose a text file",
    variable=PluginVariable("file", "File", "A text file", VariableTypes.FILE),
    id="text_file",
)


def count_lines(block: PluginBlock) -> None:
    """Counts all lines of the input file, or only those containing the pattern, with the machine's shell."""
    path = shlex.quote(block.inputs["file"])
    pattern = block.variables["pattern"]
    if pattern:
        # grep exits with 1 when nothing matches; that is a count of 0, not a failure.
        command = f"grep -c -F -e {shlex.quote(pattern)} -- {path} || true"
    else:
        command = f"wc -l < {path}"
    block.setOutput("lines", int(block.remote.command(command).strip() or 0))


line_counter = PluginBlock(
    "Count lines",
    "Counts the lines of a text file, or only the lines that contain a pattern",
    action=count_lines,
    variables=[
        PluginVariable(
            "pattern",
            "Pattern",
            "Count only lines containing this text; all lines when empty",
            VariableTypes.STRING,
            "",
        )
    ],
    inputs=[PluginVariable("file", "File", "The text file", VariableTypes.FILE, required=True)],
    outputs=[PluginVariable("lines", "Lines", "Number of lines counted", VariableTypes.INTEGER, 0)],
    id="count_lines",
    category="Text",
)

plugin.addBlock(text_file)
plugin.addBlock(line_counter)
