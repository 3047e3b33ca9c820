"""NimboPydanticModel: update and toDict on a subclass with fields."""

import datetime

import pydantic

from leakcases import LeakCase
from NimboAPI.plugins import NimboPydanticModel


class Record(NimboPydanticModel):
    model_config = pydantic.ConfigDict(populate_by_name=True)

    job_id: int = pydantic.Field(alias="JobId")
    started: datetime.datetime | None = None
    tags: list[str] = []
    extra: dict = {}


def record(s):
    return Record(JobId=7, started=datetime.datetime(2024, 5, 1), tags=[s.text], extra={s.text: s.number})


CASES = [
    LeakCase("NimboPydanticModel.update", lambda s: s.fixture.update(record(s)), setup=record),
    LeakCase(
        "NimboPydanticModel.update(not a model)",
        lambda s: s.fixture.update(s.mapping),
        setup=record,
        raises=AttributeError,
    ),
    LeakCase(
        "NimboPydanticModel.update(dump not a dict)",
        lambda s: s.fixture.update(_Dumps(s.items)),
        setup=record,
        raises=TypeError,
    ),
    LeakCase(
        "NimboPydanticModel.update(self without a dict)",
        lambda s: NimboPydanticModel.update(s.number, record(s)),
        raises=AttributeError,
    ),
    LeakCase(
        "NimboPydanticModel.update(self's __dict__ not a dict)",
        lambda s: NimboPydanticModel.update(_Sentinel, record(s)),
        raises=AttributeError,
    ),
    LeakCase("NimboPydanticModel.toDict", lambda s: s.fixture.toDict(), setup=record),
    LeakCase(
        "NimboPydanticModel.toDict(not a model)", lambda s: NimboPydanticModel.toDict(s.obj), raises=AttributeError
    ),
]


class _Dumps:
    def __init__(self, value):
        self.value = value

    def model_dump(self):
        return self.value


class _Sentinel:
    """A class: its __dict__ is a read-only mapping proxy."""


WATCHED = {"NimboPydanticModel": NimboPydanticModel, "Record": Record}
