"""Declare a few variables the way a plugin does and print their dictionaries.

Run with the kit installed: ``python examples/declare_variables.py``.
"""

import json

from NimboAPI.plugins import PluginVariable, VariableTypes

variables = [
    PluginVariable("receptor", "Receptor", "Protein structure to dock into", VariableTypes.STRUCTURE, required=True),
    PluginVariable("exhaustiveness", "Exhaustiveness", "Search effort", VariableTypes.INTEGER, 8, category="Search"),
    PluginVariable("mode", "Mode", "Scoring function", VariableTypes.STRING_LIST, allowedValues=["vina", "vinardo"]),
]

for variable in variables:
    copy = variable.copy()
    copy.value = "placed value" if copy.id == "receptor" else copy.value
    print(variable)
    print("saved in a flow as:", json.dumps(copy.toDict(minimal=True)))
