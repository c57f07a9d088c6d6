"""Every method and constructor of the native module refuses wrongly typed
arguments with TypeError: no crash, and never an argument's value in the message.

The callables are found by walking the module's classes, so methods and
classes added later are covered without touching this file. Their parameter
types come from the signature lines pybind11 puts in each docstring.
"""

from __future__ import annotations

import re
import subprocess
import sys
import textwrap

import pytest

import _sdfkit

from cli_fixtures import PASSWORD, write_orders

class Echoed:
    """A wrong argument whose repr() an error message must not show."""

    def __repr__(self):
        return "ECHOED-ARGUMENT"


BAD_VALUES = [None, 7, 2.5, ["x"], object(), Echoed()]

SIGNATURE = re.compile(r"^(?:\d+\. )?(?P<name>\w+)\((?P<params>.*)\) -> ")


def _split_params(text):
    """Top-level comma split: types such as ``dict[str, object]`` hold commas."""
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def overloads(function):
    """Each overload's parameter types (``self`` left out), from the docstring."""
    found = []
    for line in (function.__doc__ or "").splitlines():
        match = SIGNATURE.match(line.strip())
        if match is None or match["name"] != function.__name__:
            continue
        types = []
        for param in _split_params(match["params"]):
            if param in ("/", "*") or param.startswith("*"):
                continue
            name, _, annotation = param.partition(":")
            if name.strip() == "self":
                continue
            types.append(annotation.split("=")[0].strip())
        found.append(types)
    return found


def native_classes():
    return [c for c in vars(_sdfkit).values()
            if isinstance(c, type) and type(c).__name__ == "pybind11_type"]


def _accepts(kind, value):
    """Whether a parameter annotated ``kind`` takes ``value`` as right."""
    integral = "int" in kind.lower() or "index" in kind.lower()
    if integral and isinstance(value, int):
        return True
    if "| None" in kind and value is None:
        return True
    # A sequence of names takes a list of str.
    return "Sequence[str]" in kind and isinstance(value, list) and all(isinstance(v, str) for v in value)


def bad_calls(function):
    """Argument tuples the function must refuse: one wrong value at a time, the
    others of the right kind; one argument too many."""
    calls = []
    sigs = overloads(function)
    longest = max((len(types) for types in sigs), default=None)
    # (The "(*args, **kwargs)" line above an overloaded function's signatures is no signature.)
    varargs = any("*args" in line for line in (function.__doc__ or "").splitlines()
                  if SIGNATURE.match(line.strip()))
    if longest is not None and not varargs:
        calls.append(tuple([None] * longest + [Echoed()]))
    for types in sigs:
        if not types:
            calls += [(bad,) for bad in BAD_VALUES]
        for i, kind in enumerate(types):
            # A position some overload of the same length takes as any object cannot be wrong.
            if any(len(other) == len(types) and other[i] == "object" for other in sigs):
                continue
            for bad in BAD_VALUES:
                if _accepts(kind, bad):
                    continue
                args = ["placeholder" if t == "str" else 0 if "int" in t.lower() else None for t in types]
                args[i] = bad
                calls.append(tuple(args))
    return calls


@pytest.fixture(scope="module")
def instances(tmp_path_factory):
    """One instance of each class the module hands out, open and after close()."""
    folder = tmp_path_factory.mktemp("typed")
    path = str(write_orders(folder / "orders.sdf"))
    made = {}
    for state in ("open", "closed"):
        db = _sdfkit.SqlceDatabase(path)
        row = db.read_table("Orders")[0]
        made[state] = {
            "SqlceDatabase": db,
            "ColumnSchema": db.table_schema("Orders")[0],
            "TableRowIterator": db.iterate_table("Orders"),
            "LazyLob": row["photo"],
            "EncryptionMode": _sdfkit.EncryptionMode.NONE,
        }
        assert isinstance(row["photo"], _sdfkit.LazyLob)
        if state == "closed":
            db.close()
    return made


def _cases():
    cases = []
    for cls in native_classes():
        for name, member in vars(cls).items():
            if name.startswith("_pybind11"):
                continue
            function = member.__func__ if isinstance(member, staticmethod) else member
            if type(function).__name__ not in ("instancemethod", "builtin_function_or_method"):
                continue
            kind = "static" if isinstance(member, staticmethod) else "init" if name == "__init__" else "method"
            cases.append(pytest.param(cls, name, kind, id=f"{cls.__name__}.{name}"))
        if not isinstance(vars(cls).get("__init__"), type(_sdfkit.SqlceDatabase.__init__)):
            cases.append(pytest.param(cls, "__init__", "no-init", id=f"{cls.__name__}()"))
    return cases


@pytest.mark.parametrize("cls, name, kind", _cases())
def test_wrongly_typed_arguments_raise_type_error(instances, cls, name, kind):
    if kind == "no-init":  # a class only the module creates
        for bad in BAD_VALUES:
            with pytest.raises(TypeError):
                cls(bad)
        return
    function = getattr(cls, name)
    calls = bad_calls(function)
    if not calls:
        pytest.skip("takes any object")
    targets = []
    if kind == "init":
        targets = [cls]
    elif name == "__setstate__":
        # Unpickling fills a fresh instance; on a live one it does nothing at all.
        targets = [lambda *a: getattr(cls.__new__(cls), name)(*a)]
    elif kind == "static":
        targets = [function]
    else:
        for state in ("open", "closed"):
            instance = instances[state].get(cls.__name__)
            targets.append(getattr(instance, name) if instance is not None
                           else (lambda *a, f=function: f(object(), *a)))  # unknown class: a wrong self
    for target in targets:
        for args in calls:
            with pytest.raises(TypeError) as raised:
                target(*args)
            # The signatures are listed; the arguments given are not.
            message = str(raised.value)
            assert "Invoked with" not in message and "ECHOED-ARGUMENT" not in message, message


def test_iterate_table_with_a_wrong_argument_does_not_crash(tmp_path):
    # Run apart: the fault killed the interpreter.
    path = str(write_orders(tmp_path / "orders.sdf"))
    script = textwrap.dedent(f"""
        import _sdfkit
        db = _sdfkit.SqlceDatabase({path!r})
        for bad in (None, 1, 2.5, [], object()):
            try:
                db.iterate_table(bad)
            except TypeError:
                pass
        db.close()
        try:
            db.iterate_table(None)
        except TypeError:
            print("ok")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "ok\n"), done.stderr


# -- the password never appears in an error -------------------------------------------------

SECRET = "Tr0ub4dor&3"


@pytest.mark.parametrize("args, kwargs, named", [
    (("x.sdf", SECRET, 3), {}, "takes a path and an optional password"),
    ((b"x\0.sdf", SECRET), {}, "path"),
    (("x\0.sdf", SECRET), {}, "path"),
    ((None, SECRET), {}, "path must be str, bytes or os.PathLike, not NoneType"),
    ((42, SECRET), {}, "not int"),
    (("x.sdf", 12345), {}, "password must be str, not int"),
    (("x.sdf", SECRET + "\ud800"), {}, "lone surrogate"),
    (("x.sdf",), {"password": SECRET, "pasword": SECRET}, "no other argument"),
    ((), {"password": SECRET}, "missing the path"),
    (("x.sdf",), {"path": "y.sdf", "password": SECRET}, "path given twice"),
])
def test_constructor_type_errors_name_the_wrong_argument_and_echo_nothing(args, kwargs, named):
    with pytest.raises(TypeError) as raised:
        _sdfkit.SqlceDatabase(*args, **kwargs)
    message = str(raised.value)
    assert named in message
    assert SECRET not in message and "x.sdf" not in message and "Invoked with" not in message


def test_a_right_password_still_opens(tmp_path):
    path = str(write_orders(tmp_path / "secret.sdf", password=PASSWORD))
    with _sdfkit.SqlceDatabase(path, PASSWORD) as db:
        assert db.count("Orders") == 3
    with _sdfkit.SqlceDatabase(path=path, password=PASSWORD) as db:
        assert db.list_tables() == ["Customers", "Orders"]


# -- iterators ----------------------------------------------------------------------------------

@pytest.mark.parametrize("cls", [_sdfkit.TableRowIterator, _sdfkit.SqliteQueryRows])
def test_an_iterator_names_nothing_it_was_given(instances, cls):
    # __next__ is left unwrapped (it runs once a row); its own overload
    # answers every call that does not fit, on the class or an instance.
    calls = [lambda: cls.__next__(), lambda: cls.__next__("ECHOED-ARGUMENT"),
             lambda: cls.__next__(k="ECHOED-ARGUMENT"), lambda: cls.__next__(object(), "ECHOED-ARGUMENT"),
             lambda: cls.__iter__(k="ECHOED-ARGUMENT")]
    instance = instances["open"].get(cls.__name__)
    if instance is not None:
        calls += [lambda: instance.__next__("ECHOED-ARGUMENT"), lambda: instance.__next__(k="ECHOED-ARGUMENT"),
                  lambda: instance.__iter__("ECHOED-ARGUMENT")]
    for call in calls:
        with pytest.raises(TypeError) as raised:
            call()
        message = str(raised.value)
        assert "Invoked with" not in message and "ECHOED-ARGUMENT" not in message, message


@pytest.mark.skipif(sys.implementation.name != "cpython" or sys.version_info < (3, 8),
                    reason="reads CPython's type object")
def test_table_rows_are_iterated_through_a_slot_of_their_own():
    # A row of iterate_table skips pybind11's dispatch: the type's next slot
    # is its own. Defining __next__ on the class (its overload included)
    # points the slot back at the generic one, which looks __next__ up.
    import ctypes

    pointer = ctypes.sizeof(ctypes.c_void_p)

    def next_slot(cls):  # tp_iternext: after the object header and 25 fields of a pointer's size
        return ctypes.c_void_p.from_address(id(cls) + 28 * pointer).value

    class Generic:
        def __next__(self):
            raise StopIteration

    generic = next_slot(Generic)
    assert generic == next_slot(_sdfkit.SqliteQueryRows) != next_slot(type(iter([])))  # read at the right place
    assert next_slot(_sdfkit.TableRowIterator) not in (None, generic)
