"""Host utilities: the library's logger."""
import logging

log = logging.getLogger("kelvora")
