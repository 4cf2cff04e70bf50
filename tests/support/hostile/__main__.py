import sys

from .sweep import main

main(sys.argv)
