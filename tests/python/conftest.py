"""Shared fixtures: the loopback broker and a host client that talks to it."""
import pytest

from support.broker import Broker
from kelvora.account import StockAccount
from kelvora.client import HttpClient


@pytest.fixture
def broker():
    with Broker() as b:
        yield b


@pytest.fixture
def client(broker):
    c = HttpClient(broker.url, default_stock_account=StockAccount("9A95", "0012345"))
    yield c
    c.close()


@pytest.fixture(scope="module")
def module_broker():
    """One loopback broker for a whole test module; a suite resets its answers per test."""
    with Broker() as b:
        yield b
