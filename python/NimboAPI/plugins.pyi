# Type information for the NimboAPI.plugins extension module.
#
# Written by hand: the names below mirror what importing the module binds, and
# tests/test_stubs.py checks them against the built module in both directions.

import base64 as base64
import contextlib as contextlib
import json as json
import logging as logging
import os as os
import re as re
import shutil as shutil
import typing as typing
from concurrent.futures import Future as Future
from concurrent.futures import ThreadPoolExecutor as ThreadPoolExecutor
from copy import deepcopy as deepcopy
from datetime import datetime as datetime
from enum import Enum as Enum
from typing import Any as Any
from typing import Callable as Callable
from typing import ClassVar as ClassVar
from typing import Dict as Dict
from typing import List as List
from typing import Literal, NoReturn, Protocol, Self, TypeAlias
from typing import Optional as Optional
from typing import TypeVar as TypeVar
from typing import Union as Union
from typing import cast as cast

from pydantic import BaseModel as BaseModel
from pydantic import ConfigDict as ConfigDict
from pydantic import Field as Field
from pydantic import field_validator as field_validator

from .utils import ResetRemoteException as ResetRemoteException
from .utils import get_unique_dir_name as get_unique_dir_name

# The host's own objects. The module names them only under TYPE_CHECKING
# (Server.FlowManager.Flow, Server.RemotesManager.RemotesAPI), and the host
# ships no type information, so these protocols describe what the kit uses.

class _Flow(Protocol):
    path: Optional[str]  # falsy until the flow is first saved
    savedID: Any
    pendingActions: List[Dict[str, Any]]
    def write(self) -> object: ...

class _RemotesAPI(Protocol):
    @property
    def userHome(self) -> str: ...
    @property
    def workDir(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def host(self) -> str: ...
    def command(
        self,
        command: str,
        timeout: Optional[int],
        forceLocal: bool,
        mergeStdErr: bool,
        env: Optional[Dict[str, str]],
        /,
    ) -> str: ...
    def cd(self, path: str, /) -> contextlib.AbstractContextManager[Any]: ...
    def transferTo(self, source: str, destination: str, /) -> Optional[str]: ...
    def transferFrom(self, source: str, destination: str, /) -> Optional[str]: ...

# A single script path or a list of them; job submission answers in the same shape.
T = TypeVar("T", str, list[str])
RemoteUnion: TypeAlias = Union[_RemotesAPI, PluginRemote]
PlatformType: TypeAlias = List[Literal["universal", "linux", "macos_intel", "macos_arm"]]

class UniqueVariableIDException(Exception):
    variableId: str
    def __init__(self, message: str, variableId: str = "Unknown") -> None: ...

class OutputIDNotFound(Exception): ...

class BlockNotFoundError(Exception):
    def __init__(self, blockID: str) -> None: ...

class PluginRemote:
    _remote: _RemotesAPI
    block: PluginBlock
    def __init__(self, remote: _RemotesAPI, block: PluginBlock) -> None: ...
    # A non-zero exit, a timeout or a command that cannot run raises what the host's remote
    # raises, unchanged (the developer's host: CommandFailed with stdout, stderr, returncode).
    def command(
        self,
        command: str,
        timeout: Optional[int] = None,
        forceLocal: bool = False,
        mergeStdErr: bool = True,
        env: Optional[Dict[str, str]] = None,
    ) -> str: ...
    # The host's transfers may answer None; a str is the final absolute path.
    def sendData(self, source: str, destination: str) -> Optional[str]: ...
    def getData(self, source: str, destination: str) -> Optional[str]: ...
    # On an instance this is the host remote's own cd; both work as `with remote.cd(path):`.
    def cd(self, path: str) -> contextlib.AbstractContextManager[None]: ...
    @property
    def userHome(self) -> str: ...
    @property
    def workDir(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def host(self) -> str: ...
    @property
    def isLocal(self) -> bool: ...
    # Only for a SlurmBlock's remote: one path gives one job ID, a list of paths a list of IDs.
    def submitJob(
        self,
        script: T,
        changeDir: bool = True,
        arguments: Optional[List[str]] = None,
        env: Optional[Dict[str, str]] = None,
    ) -> T: ...

class PluginEndpoint:
    url: str
    methods: List[str]
    function: Callable[..., Any]
    def __init__(self, url: str, methods: List[str], function: Callable[..., Any]) -> None: ...

class PluginPage:
    _pageInfo: Dict[str, Any]  # one dict shared by every page
    id: str
    name: str
    description: str
    html: str
    hidden: bool
    path: str
    endpoints: List[PluginEndpoint]
    def __init__(
        self, id: str, name: str, description: str, html: str, hidden: bool = False, path: str = "/"
    ) -> None: ...
    def addEndpoint(self, endpoint: PluginEndpoint) -> None: ...
    def _toDict(self) -> Dict[str, Any]: ...

# Members compare and hash like their value strings, so a plain "string"
# works wherever a VariableTypes is expected at run time.
class VariableTypes(str, Enum):
    ANY = "any"
    STRING = "string"
    TEXT_AREA = "text_area"
    NUMBER = "number"
    INTEGER = "integer"
    FLOAT = "float"
    BOOLEAN = "boolean"
    STRING_LIST = "string[]"
    NUMBER_LIST = "number[]"
    NUMBER_RANGE = "[number, number, number]"
    CONSTRAINED_NUMBER_RANGE = "[number, number, number, constrain]"
    FILE = "file"
    FOLDER = "folder"
    MULTIPLE_STRUCTURE = "multiple_structure"
    STRUCTURE = "structure"
    HETERORES = "heterores"
    STDRES = "stdres"
    RESIDUE = "residue"
    ATOM = "atom"
    CHAIN = "chain"
    CHAIN_INTERACTIVE = "chain_interactive"
    RESIDUE_RANGE = "residue_range"
    BOX = "box"
    SPHERE = "sphere"
    SMILES = "smiles"
    _GROUP = "group"
    LIST = "list"
    _LIST = "_list"
    OBJECT = "object"
    CODE = "code"
    CUSTOM = "custom"
    RADIO = "radio"
    CHECKBOX = "checkbox"
    PASSWORD = "password"
    @staticmethod
    def getTypes() -> List[VariableTypes]: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class PluginVariable:
    id: str
    placedID: int
    _isOriginal: bool
    showInCanvas: bool
    name: str
    description: str
    type: Union[VariableTypes, str]  # kept as given: a plain string is not turned into the member
    disabled: bool
    required: bool
    placeholder: Optional[str]
    category: str
    defaultValue: Any
    value: Any
    allowedValues: Optional[List[Any]]
    def __init__(
        self,
        id: str,
        name: str,
        description: str,
        type: Union[VariableTypes, str],
        defaultValue: Any = None,
        allowedValues: Optional[List[Any]] = None,
        category: Optional[str] = None,
        disabled: bool = False,
        required: bool = False,
        placeholder: Optional[str] = None,
        showInCanvas: bool = False,
    ) -> None: ...
    def toDict(self, minimal: bool = False) -> Dict[str, Any]: ...
    def copy(self) -> Self: ...

class CustomVariable(PluginVariable):
    _isCustom: bool
    buttonTitle: Optional[str]  # falls back to name in the dictionary form
    customPage: Union[PluginPage, str]  # the page itself or its ID
    def __init__(
        self,
        id: str,
        name: str,
        description: str,
        type: Union[VariableTypes, str],
        customPage: Union[PluginPage, str],
        defaultValue: Any = None,
        allowedValues: Optional[List[Any]] = None,
        category: Optional[str] = None,
        disabled: bool = False,
        required: bool = False,
        showInCanvas: bool = False,
    ) -> None: ...
    def toDict(self, minimal: bool = False) -> Dict[str, Any]: ...

class VariableGroup(PluginVariable):
    variables: List[PluginVariable]
    def __init__(
        self,
        id: str,
        name: str,
        description: str,
        variables: List[PluginVariable],
        allowedValues: Optional[List[Any]] = None,
        category: Optional[str] = None,
        disabled: bool = False,
        required: bool = False,
        showInCanvas: bool = False,
    ) -> None: ...
    def toDict(self, minimal: bool = False) -> Dict[str, Any]: ...
    def _updateVariablesInGroup(self, values: Optional[Dict[str, Any]]) -> None: ...

class VariableList(PluginVariable):
    prototypes: List[PluginVariable]
    # Rows map a prototype's ID to the cell value.
    defaultValue: Optional[List[Dict[str, Any]]]
    value: Optional[List[Dict[str, Any]]]
    def __init__(
        self,
        id: str,
        name: str,
        description: str,
        prototypes: List[PluginVariable],
        defaultValue: Optional[List[Dict[str, Any]]] = None,
        allowedValues: Optional[List[Any]] = None,
        category: Optional[str] = None,
        disabled: bool = False,
        required: bool = False,
        showInCanvas: bool = False,
    ) -> None: ...
    def toDict(self, minimal: bool = False) -> Dict[str, Any]: ...
    def _updateVariablesInList(self, value: Optional[List[Dict[str, Any]]]) -> None: ...

class PluginBlockTypes(str, Enum):
    BASE = "base"
    INPUT = "input"
    ACTION = "action"
    SLURM = "slurm"
    CONFIG = "config"
    GHOST = "ghost"
    NOTE = "note"

class BlockVarPair:
    blockPlacedID: int
    blockID: str
    variableID: str
    variableType: Union[VariableTypes, str]  # VariableTypes.ANY when the flow gave none
    variableAllowedValues: Optional[List[Any]]
    def __init__(
        self,
        blockPlacedID: int,
        blockID: str,
        variableID: str,
        variableType: Optional[str] = None,
        variableAllowedValues: Optional[List[Any]] = None,
    ) -> None: ...
    def _toDict(self) -> Dict[str, Any]: ...

class BlockConnection:
    origin: BlockVarPair
    destination: BlockVarPair
    isCyclic: bool
    cycles: int
    currentCycle: int
    def __init__(
        self,
        origin: BlockVarPair,
        destination: BlockVarPair,
        isCyclic: bool,
        cycles: int = 1,
        currentCycle: int = 0,
    ) -> None: ...
    def _toDict(self) -> Dict[str, Any]: ...
    def __eq__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

class PluginBlock:
    # Class-level defaults; the list and dict ones are shared until an instance assigns its own.
    _position: List[float]
    _isPlaced: bool
    _isRunning: bool
    error: bool
    blockLogs: str
    _placedID: Optional[int]
    _finishedExecution: bool
    _variableConnections: List[BlockConnection]
    _variableConnectionsReferences: List[BlockConnection]
    selectedInputGroup: str
    selectedRemote: str
    _extensionsToOpen: List[Dict[str, Any]]
    time: float
    extraData: Dict[str, Any]  # free storage of the action, saved with the flow
    flow: _Flow  # assigned by the host when the block is placed
    pluginDir: str
    dirty: bool
    category: Optional[str]
    _unique_dir: Optional[str]
    isCustom: bool
    rawBlock: Optional[Dict[str, Any]]
    color: Optional[str]
    remote: PluginRemote  # assigned by the host through _setRemote before a run
    _isOriginal: bool
    config: Dict[str, Any]
    # Set by the constructor.
    id: str
    name: str
    description: str
    # Called as action(block, *args, **kwargs); annotate its parameter with the block class you use.
    action: Optional[Callable[..., Any]]
    externalURL: Optional[str]
    _variables: List[PluginVariable]
    _outputs: List[PluginVariable]
    _inputGroups: Dict[str, VariableGroup]
    TYPE: Union[PluginBlockTypes, str]
    def __init__(
        self,
        name: str,
        description: str,
        action: Optional[Callable[..., Any]] = None,
        variables: List[PluginVariable] = ...,
        inputs: List[PluginVariable] = ...,
        inputGroups: List[VariableGroup] = ...,
        outputs: List[PluginVariable] = ...,
        blockType: Union[PluginBlockTypes, str] = ...,
        id: Optional[str] = None,
        externalURL: Optional[str] = None,
        category: Optional[str] = None,
        color: Optional[str] = None,
    ) -> None: ...
    def _parseID(self, id: str) -> str: ...
    def __call__(self, *args: Any, **kwargs: Any) -> Dict[str, Any]: ...
    def __eq__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def _getVariables(self) -> List[PluginVariable]: ...
    # A group reads as a dict from member ID to value; any other variable as its value.
    @classmethod
    def _parseVariablesForBlockAccess(cls, variable: PluginVariable) -> Any: ...
    @property
    def variables(self) -> Dict[str, Any]: ...
    @property
    def inputs(self) -> Dict[str, Any]: ...
    @property
    def outputs(self) -> Dict[str, Any]: ...
    def setOutput(self, id: str, value: Any) -> None: ...
    def _cleanRun(self, cleanCycles: bool = True, cleanDirty: bool = False) -> None: ...
    def _setRemote(self, remote: _RemotesAPI) -> None: ...
    def copy(self) -> Self: ...
    def __deepcopy__(self, memo: Optional[Dict[int, Any]]) -> Self: ...
    @property
    def unique_block_dir_local(self) -> str: ...
    @property
    def unique_block_dir_remote(self) -> str: ...
    def _variablesToDict(self, vars: List[PluginVariable], minimal: bool = False) -> List[Dict[str, Any]]: ...
    def _inputGroupsToDict(self, inputGroups: Dict[str, VariableGroup]) -> List[Dict[str, Any]]: ...
    def _connectionsToDict(self, references: bool = False) -> List[Dict[str, Any]]: ...
    def _minimalEncode(self) -> Dict[str, Any]: ...
    def _toDict(self) -> Dict[str, Any]: ...
    def _parseInternalVariables(self, blockJSON: Dict[str, Any]) -> None: ...
    def _updateVariables(self, values: Dict[str, Any]) -> None: ...
    def _updateInputs(self, values: Dict[str, Any]) -> None: ...

class NoteBlock(PluginBlock):
    contents: str
    def __init__(self, name: str, description: str, id: Optional[str] = None) -> None: ...
    def __call__(self, *args: Any, **kwargs: Any) -> NoReturn: ...  # a note cannot run
    def _toDict(self) -> Dict[str, Any]: ...
    def _parseInternalVariables(self, blockJSON: Dict[str, Any]) -> None: ...

class GhostBlock(PluginBlock):
    error: bool  # True on the class: a ghost always reports itself as failed
    blockLogs: str
    def __init__(self, id: str) -> None: ...
    def _parseID(self, id: str) -> str: ...  # keeps the ID exactly as found in the flow
    def __call__(self, *args: Any, **kwargs: Any) -> NoReturn: ...  # a ghost cannot run
    def _toDict(self) -> Dict[str, Any]: ...

class PluginConfig(PluginBlock):
    # Needs at least one variable; the empty default raises.
    def __init__(
        self,
        name: str,
        description: str,
        action: Optional[Callable[..., Any]] = None,
        variables: List[PluginVariable] = ...,
        id: Optional[str] = None,
    ) -> None: ...

class InputBlock(PluginBlock):
    def __init__(
        self,
        name: str,
        description: str,
        variable: PluginVariable,
        output: Optional[PluginVariable] = None,
        action: Optional[Callable[..., Any]] = None,
        id: Optional[str] = None,
        externalURL: Optional[str] = None,
        category: Optional[str] = None,
        color: Optional[str] = None,
    ) -> None: ...
    def __call__(self, *args: Any, **kwargs: Any) -> Dict[str, Any]: ...
    @property
    def inputs(self) -> Dict[str, Any]: ...  # the same as variables

class NimboPydanticModel(BaseModel):
    def update(self, newValues: NimboPydanticModel) -> None: ...
    def toDict(self) -> Dict[str, Any]: ...

class PluginMetaModel(BaseModel):
    # The keys of plugin.meta; keys that are not fields are ignored.
    id: str
    name: str
    description: str
    author: str
    version: str
    pluginFile: str
    minNimboVersion: Optional[str] = None
    maxNimboVersion: Optional[str] = None
    platforms: Optional[PlatformType] = ...  # ["universal"]
    externalURL: Optional[str] = None
    dependencies: Optional[List[str]] = ...  # []
    pluginRequires: Optional[List[str]] = ...  # []

class Plugin:
    pluginMeta: PluginMetaModel  # set once plugin.meta is loaded
    logo: Optional[str]  # logo.png as a data URL
    default: bool
    dev: bool
    # Set by the constructor.
    id: str  # "undefined" until plugin.meta is loaded
    actions: Any
    views: List[Any]
    _blocks: List[PluginBlock]
    _pages: List[PluginPage]
    _configs: List[PluginConfig]
    _filename: str
    _path: str
    def __init__(self, id: Optional[str] = None, noMetaLoad: bool = False) -> None: ...
    def loadPluginMeta(self) -> None: ...
    def getBlock(self, id: str) -> PluginBlock: ...
    def getBlocks(self) -> List[PluginBlock]: ...
    @property
    def blocks(self) -> List[PluginBlock]: ...
    # Anything that is not a block is ignored; ghost and configuration blocks are refused.
    def addBlock(self, block: PluginBlock) -> None: ...
    def _addBlocks(self) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __str__(self) -> str: ...  # the metadata ID
    def addConfig(self, config: PluginConfig) -> None: ...
    def _getConfig(self, id: str) -> PluginConfig: ...
    def _getConfigs(self) -> List[PluginConfig]: ...
    @property
    def config(self) -> Dict[str, Any]: ...
    def _configToDict(self) -> List[Dict[str, Any]]: ...
    def _createConfig(self, configPath: str) -> None: ...
    def _updateConfigs(self, configPath: str) -> None: ...
    def _saveConfig(self, configPath: str, valuesToSave: Dict[str, Any]) -> None: ...
    def addPage(self, page: PluginPage) -> None: ...
    def getPage(self, id: str) -> PluginPage: ...
    def getPages(self) -> List[PluginPage]: ...
    @property
    def pages(self) -> List[PluginPage]: ...
    def _addPages(self) -> None: ...
    @property
    def _flows(self) -> List[Dict[str, Any]]: ...

class Status(Enum):
    BOOT_FAIL = "BOOT_FAIL"
    CANCELLED = "CANCELLED"
    CANCELLING = "CANCELLING"
    COMPLETED = "COMPLETED"
    CONFIGURING = "CONFIGURING"
    COMPLETING = "COMPLETING"
    DEADLINE = "DEADLINE"
    FAILED = "FAILED"
    NODE_FAIL = "NODE_FAIL"
    OUT_OF_ME = "OUT_OF_ME"
    PENDING = "PENDING"
    PREEMPTED = "PREEMPTED"
    RUNNING = "RUNNING"
    RESV_DEL_HOLD = "RESV_DEL_HOLD"
    REQUEUE_FED = "REQUEUE_FED"
    REQUEUE_HOLD = "REQUEUE_HOLD"
    REQUEUED = "REQUEUED"
    RESIZING = "RESIZING"
    REVOKED = "REVOKED"
    SIGNALING = "SIGNALING"
    SPECIAL_EXIT = "SPECIAL_EXIT"
    STAGE_OUT = "STAGE_OUT"
    STOPPED = "STOPPED"
    SUSPENDED = "SUSPENDED"
    TIMEOUT = "TIMEOUT"
    UNKNOWN = "UNKNOWN"
    IDLE = "IDLE"
    # Text as Slurm's tools print it ("running", " COMPLETED ", "CANCELLED+") finds its member;
    # anything unrecognised is UNKNOWN.
    @classmethod
    def _missing_(cls, value: object) -> Status: ...
    @staticmethod
    def RUNNING_STATUSES() -> List[Status]: ...
    @staticmethod
    def FAILED_STATUSES() -> List[Status]: ...
    @staticmethod
    def FINISHED_STATUSES() -> List[Status]: ...

class SlurmJob(NimboPydanticModel):
    # Per process: "====NIMBO====" + 32 random hexadecimal digits + "====NIMBO====".
    SEPARATOR: ClassVar[str]
    job_id: str
    state: Status
    array_job_id: Optional[str] = None
    array_task_id: Optional[str] = None
    job_name: Optional[str] = None
    user_id: Optional[str] = None
    group_id: Optional[str] = None
    exit_code: Optional[str] = None
    nodes: Optional[str] = None
    submit_time: Optional[datetime] = None
    start_time: Optional[datetime] = None
    end_time: Optional[datetime] = None
    elapsed_time: Optional[str] = None
    work_dir: Optional[str] = None
    command: Optional[str] = None
    stdout_path: Optional[str] = None
    stderr_path: Optional[str] = None
    stdout_content: Optional[str] = None
    stderr_content: Optional[str] = None
    script_content: Optional[str] = None
    # True when Slurm had forgotten the job and neither sacct nor squeue answered: the state
    # COMPLETED was assumed (exit_code and elapsed_time are then None, unknown).  Stored as
    # StateAssumed.
    state_assumed: bool = False
    # Fields may be given by name or by Slurm's key (JobId, JobState, StartTime, ...).
    def __init__(self, /, **data: Any) -> None: ...
    @classmethod
    def parse_datetime(cls, value: Any, /) -> Optional[datetime]: ...
    @classmethod
    def parse_status(cls, value: Union[Status, str], /) -> Status: ...
    @property
    def completed(self) -> bool: ...
    @staticmethod
    def SCONTROL_COMMAND(jid: str) -> str: ...
    @staticmethod
    def parseScontrolToSlurmJob(scontrol: str) -> SlurmJob: ...
    @staticmethod
    def getSacctStatus(remote: RemoteUnion, jobID: str) -> Status: ...
    @classmethod
    def fromJobID(cls, remote: RemoteUnion, jobID: str) -> SlurmJob: ...
    @staticmethod
    def _submitJob(
        remote: RemoteUnion,
        scripts: List[str],
        changeDir: bool = True,
        arguments: Optional[List[str]] = None,
        env: Optional[Dict[str, str]] = None,
    ) -> List[SlurmJob]: ...
    def cancel(self, remote: RemoteUnion) -> None: ...
    def updateLogs(self, remote: RemoteUnion) -> None: ...

class SlurmBlock(PluginBlock):
    jobs: List[SlurmJob]
    status: Status
    failOnSlurmError: bool
    _executeSecondAction: bool  # set by the host before the call that runs the final action
    # Set by the constructor.
    initalAction: Optional[Callable[..., Any]]
    finalAction: Optional[Callable[..., Any]]
    def __init__(
        self,
        name: str,
        description: str,
        initialAction: Optional[Callable[..., Any]],
        finalAction: Optional[Callable[..., Any]],
        variables: List[PluginVariable] = ...,
        inputs: List[PluginVariable] = ...,
        inputGroups: List[VariableGroup] = ...,
        outputs: List[PluginVariable] = ...,
        id: Optional[str] = None,
        failOnSlurmError: bool = True,
        externalURL: Optional[str] = None,
        category: Optional[str] = None,
        color: Optional[str] = None,
    ) -> None: ...
    def __call__(self, *args: Any, **kwargs: Any) -> Dict[str, Any]: ...
    def parseStatus(self, skipCompleted: bool = True) -> Status: ...
    @property
    def isWaitingForJob(self) -> bool: ...
    def cancelAllJobs(self) -> None: ...
    def _minimalEncode(self) -> Dict[str, Any]: ...
    def _parseInternalVariables(self, blockJSON: Dict[str, Any]) -> None: ...
    def _cleanRun(self, *args: Any, **kwargs: Any) -> None: ...

# Custom blocks: definitions that users write in the host's editor, as JSON with the
# action as Python source text.

class CustomVariableParser:
    # The keys a variable definition may carry; others are removed from the definition.
    ALLOWED_FIELDS: ClassVar[List[str]]
    @classmethod
    def parse(cls, variable: Dict[str, Any]) -> PluginVariable: ...

class CustomInputsParser(CustomVariableParser):
    @classmethod
    def parse(cls, variable: Dict[str, Any]) -> PluginVariable: ...

class CustomBlockParser:
    # A PluginBlock, or a SlurmBlock / InputBlock for the definition's "type" "slurm" / "input".
    @classmethod
    def parse(cls, block: Dict[str, Any], customBlocksPath: str) -> PluginBlock: ...
    @classmethod
    def getFakePlugin(cls, block: Dict[str, Any], customBlocksPath: str) -> Plugin: ...
