"""NimboPydanticModel: the base of the module's pydantic records."""

import datetime
import enum

import pydantic
import pytest

from NimboAPI.plugins import NimboPydanticModel


class Colour(enum.Enum):
    RED = "red"


class Record(NimboPydanticModel):
    model_config = pydantic.ConfigDict(populate_by_name=True)

    job_id: int = pydantic.Field(alias="JobId")
    started: datetime.datetime | None = None
    colour: Colour = Colour.RED
    tags: list[str] = []


def test_is_a_field_less_pydantic_model():
    assert type(NimboPydanticModel) is type(pydantic.BaseModel)
    assert NimboPydanticModel.model_fields == {}
    assert dict(NimboPydanticModel.model_config) == {
        "ignored_types": (type(NimboPydanticModel.update), type(NimboPydanticModel.toDict))
    }
    assert list(Record.model_fields) == ["job_id", "started", "colour", "tags"]


def test_to_dict_is_json_by_alias():
    r = Record(JobId=7, started=datetime.datetime(2024, 5, 1, 12, 30), tags=["a"])
    assert r.toDict() == {"JobId": 7, "started": "2024-05-01T12:30:00", "colour": "red", "tags": ["a"]}


def test_update_copies_dumped_fields_without_validation():
    target = Record(JobId=1, tags=["old"])
    source = Record(JobId=2, started=datetime.datetime(2024, 1, 1))
    target.update(source)
    assert target.job_id == 2 and target.started == datetime.datetime(2024, 1, 1) and target.tags == []
    # Values as model_dump gives them: a new list, not the source's object.
    assert target.tags is not source.tags


def test_update_with_a_non_model_raises():
    with pytest.raises(AttributeError):
        Record(JobId=1).update({"job_id": 3})


class Plain:
    pass


@pytest.mark.parametrize("target", [Plain, Record, int], ids=["class", "model-class", "builtin-class"])
def test_update_of_an_object_whose_dict_is_read_only_raises_attribute_error(target):
    # A class's __dict__ is a mapping proxy: never handed to the dict API.
    with pytest.raises(AttributeError, match="'mappingproxy' object has no attribute 'update'"):
        NimboPydanticModel.update(target, Record(JobId=1))
    assert "job_id" not in vars(target)


def test_update_writes_into_any_dict_of_the_instance():
    target = Plain()
    NimboPydanticModel.update(target, Record(JobId=4))
    assert vars(target) == {"job_id": 4, "started": None, "colour": Colour.RED, "tags": []}
