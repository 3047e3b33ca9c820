"""PluginRemote over a recording host remote: commands, transfers, properties, the cd context manager."""

from fractions import Fraction

from leakcases import LeakCase
from NimboAPI.plugins import PluginRemote
from samples import RecordingRemote
from strategies import Boom, DictSub


def remote(s, **kwargs):
    host = RecordingRemote(home=s.other_text, **kwargs)
    return PluginRemote(host, s.obj)


def host_of(s):
    return s.fixture._remote


class Failing(Exception):
    pass


def body_raises(s):
    with s.fixture.cd(s.text):
        raise Failing(s.text)


def class_cd(s):
    with PluginRemote.cd(s.fixture, s.text):
        s.fixture.command(s.text)


def class_cd_body_raises(s):
    with PluginRemote.cd(s.fixture, s.text):
        raise Failing(s.other_text)


def class_cd_suppressed(s):
    host_of(s).exit_result = s.number  # truthy: the host swallows the body's exception
    with PluginRemote.cd(s.fixture, s.text):
        raise Failing(s.text)


def with_host(**attributes):
    def setup(s):
        r = remote(s)
        for name, value in attributes.items():
            setattr(r._remote, name, value(s) if callable(value) else value)
        return r

    return setup


def properties(s):
    r = s.fixture
    return r.userHome, r.workDir, r.name, r.host, r.isLocal


def abandoned_cd(s):
    # contextlib's generator protocol driven by hand: entered, then dropped.
    manager = PluginRemote.cd(s.fixture, s.text)
    manager.__enter__()
    manager.gen.close()


CASES = [
    LeakCase("PluginRemote(remote, block)", lambda s: PluginRemote(RecordingRemote(), s.obj)),
    LeakCase("PluginRemote(no cd)", lambda s: PluginRemote(s.obj, s.obj), raises=AttributeError),
    LeakCase("PluginRemote.command", lambda s: s.fixture.command(s.text), setup=remote),
    LeakCase(
        "PluginRemote.command(all args, converted)",
        lambda s: s.fixture.command(s.text, Fraction(7, 2), s.obj, s.items, {s.text: s.other_text}),
        setup=remote,
    ),
    LeakCase("PluginRemote.command(timeout huge float)", lambda s: s.fixture.command(s.text, 1e300), setup=remote),
    LeakCase(
        "PluginRemote.command(timeout text)",
        lambda s: s.fixture.command(s.text, s.text),
        setup=remote,
        raises=TypeError,
    ),
    LeakCase(
        "PluginRemote.command(timeout inf)",
        lambda s: s.fixture.command(s.text, float("inf")),
        setup=remote,
        raises=OverflowError,
    ),
    LeakCase(
        "PluginRemote.command(env dict subclass)",
        lambda s: s.fixture.command(s.text, env=DictSub()),
        setup=remote,
        raises=TypeError,
    ),
    LeakCase(
        "PluginRemote.command(forceLocal raises)",
        lambda s: s.fixture.command(s.text, None, s.hostile),
        setup=remote,
        raises=Boom,
    ),
    LeakCase("PluginRemote.command(command None)", lambda s: s.fixture.command(None), setup=remote, raises=TypeError),
    LeakCase(
        "PluginRemote.command(host raises)",
        lambda s: s.fixture.command(s.text),
        setup=with_host(command=lambda s: _raiser(s)),
        raises=Boom,
    ),
    LeakCase("PluginRemote.sendData", lambda s: s.fixture.sendData(s.text, "~/" + s.other_text + "/~"), setup=remote),
    LeakCase("PluginRemote.sendData(no ~)", lambda s: s.fixture.sendData(s.text, s.other_text), setup=remote),
    LeakCase(
        "PluginRemote.sendData(result None)", lambda s: s.fixture.sendData(s.text, s.text), setup=with_host(result=None)
    ),
    LeakCase(
        "PluginRemote.sendData(result not str)",
        lambda s: s.fixture.sendData(s.text, s.text),
        setup=with_host(result=lambda s: s.items),
        raises=TypeError,
    ),
    LeakCase(
        "PluginRemote.sendData(home not str)",
        lambda s: s.fixture.sendData(s.text, "~"),
        setup=with_host(userHome=lambda s: s.number),
        raises=TypeError,
    ),
    LeakCase(
        "PluginRemote.sendData(home None)",
        lambda s: s.fixture.sendData(s.text, "~"),
        setup=with_host(userHome=None),
        raises=TypeError,
    ),
    LeakCase(
        "PluginRemote.sendData(destination None)",
        lambda s: s.fixture.sendData(s.text, None),
        setup=remote,
        raises=TypeError,
    ),
    LeakCase("PluginRemote.getData", lambda s: s.fixture.getData("~/" + s.text, s.other_text), setup=remote),
    LeakCase(
        "PluginRemote.getData(source bytes)", lambda s: s.fixture.getData(b"~", s.text), setup=remote, raises=TypeError
    ),
    LeakCase(
        "PluginRemote.getData(host raises)",
        lambda s: s.fixture.getData(s.text, s.text),
        setup=with_host(transferFrom=lambda s: _raiser(s)),
        raises=Boom,
    ),
    LeakCase("PluginRemote properties", properties, setup=remote),
    LeakCase(
        "PluginRemote.isLocal(name raises)",
        lambda s: s.fixture.isLocal,
        setup=with_host(name=lambda s: s.hostile),
        raises=Boom,
    ),
    LeakCase(
        "PluginRemote.userHome(not str)",
        lambda s: s.fixture.userHome,
        setup=with_host(userHome=lambda s: s.obj),
        raises=TypeError,
    ),
    LeakCase("PluginRemote.cd (host's, on the instance)", lambda s: s.fixture.cd(s.text).__enter__(), setup=remote),
    LeakCase("PluginRemote.cd body raises", body_raises, setup=remote, raises=Failing),
    LeakCase("PluginRemote.cd (class context manager)", class_cd, setup=remote),
    LeakCase("PluginRemote.cd (class) body raises", class_cd_body_raises, setup=remote, raises=Failing),
    LeakCase("PluginRemote.cd (class) body exception suppressed", class_cd_suppressed, setup=remote),
    LeakCase(
        "PluginRemote.cd (class) enter raises",
        class_cd,
        setup=with_host(enter_error=lambda s: lambda: Boom(s.text)),
        raises=Boom,
    ),
    LeakCase(
        "PluginRemote.cd (class) exit raises",
        class_cd,
        setup=with_host(exit_error=lambda s: lambda: Boom(s.text)),
        raises=Boom,
    ),
    LeakCase(
        "PluginRemote.cd (class) exit raises after body raised",
        class_cd_body_raises,
        setup=with_host(exit_error=lambda s: lambda: Boom(s.text)),
        raises=Boom,
    ),
    LeakCase(
        "PluginRemote.cd (class) exit truth raises",
        class_cd_body_raises,
        setup=with_host(exit_result=lambda s: s.hostile),
        raises=Boom,
    ),
    LeakCase(
        "PluginRemote.cd (class) not a context manager",
        class_cd,
        setup=with_host(cd=lambda s: _returns(s.obj)),
        raises=TypeError,
    ),
    LeakCase(
        "PluginRemote.cd (class) path None",
        lambda s: PluginRemote.cd(s.fixture, None).__enter__(),
        setup=remote,
        raises=TypeError,
    ),
    LeakCase("PluginRemote.cd (class) closed while entered", abandoned_cd, setup=remote),
]


def _raiser(s):
    def fail(*args, **kwargs):
        raise Boom(s.text)

    return fail


def _returns(value):
    return lambda path: value


WATCHED = {"PluginRemote": PluginRemote}
