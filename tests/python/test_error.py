"""kelvora.backend.error.ServerError."""
import importlib.machinery

import pytest

import kelvora.backend.error as error_module
from kelvora.backend.error import ServerError


def test_is_a_compiled_module_with_one_name():
    assert error_module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert [n for n in vars(error_module) if not n.startswith("__")] == ["ServerError"]


def test_class_attributes():
    assert ServerError.__bases__ == (Exception,)
    assert ServerError.__doc__ == "Raise when server responses with an error."
    assert ServerError.__module__ == "kelvora.backend.error"
    assert ServerError.__qualname__ == "ServerError"


@pytest.mark.parametrize("args, kwargs, text", [
    ((404, "Not Found"), {}, "404 : Not Found"),
    ((), {"code": 404, "message": "Not Found"}, "404 : Not Found"),
    ((404,), {"message": "Not Found"}, "404 : Not Found"),
    (("E01", None), {}, "E01 : None"),
    ((1.5, ""), {}, "1.5 : "),
])
def test_text_args_and_attributes(args, kwargs, text):
    e = ServerError(*args, **kwargs)
    code = args[0] if args else kwargs["code"]
    assert str(e) == text
    assert e.args == (text,)
    assert repr(e) == f"ServerError({text!r})"
    assert e.code is code
    assert e.message is (args[1] if len(args) > 1 else kwargs["message"])


@pytest.mark.parametrize("args, kwargs, message", [
    (("x",), {}, "__init__() takes exactly 3 positional arguments (2 given)"),
    ((), {}, "__init__() takes exactly 3 positional arguments (1 given)"),
    ((1, 2, 3), {}, "__init__() takes exactly 3 positional arguments (4 given)"),
    ((1, 2), {"detail": 3}, "__init__() got an unexpected keyword argument 'detail'"),
    ((1, 2), {"code": 3}, "__init__() got multiple values for keyword argument 'code'"),
])
def test_bad_construction(args, kwargs, message):
    with pytest.raises(TypeError) as err:
        ServerError(*args, **kwargs)
    assert str(err.value) == message


def test_caught_as_exception_and_as_itself():
    for handler in (Exception, ServerError):
        with pytest.raises(handler):
            raise ServerError(500, "Internal")


def test_subclass_initialiser_follows_the_mro():
    calls = []

    class Mixin(Exception):
        def __init__(self, *args):
            calls.append(args)
            super().__init__(*args)

    class Custom(ServerError, Mixin):
        pass

    e = Custom(7, "seven")
    assert calls == [("7 : seven",)]
    assert (str(e), e.code, e.message) == ("7 : seven", 7, "seven")


def test_format_is_used_for_the_text():
    class Code:
        def __format__(self, format_spec):
            return "formatted"

        def __str__(self):
            return "plain"
    assert str(ServerError(Code(), "m")) == "formatted : m"
