"""Plugin development kit of the Nimbo host.

Plugins import the extension modules directly::

    from NimboAPI.plugins import PluginBlock, PluginVariable, VariableTypes
    from NimboAPI.molstar import MolstarAPI
"""
