"""Native modules of the two-tower model.

The folder names in this package path are fixed: callers import the modules by them.
"""
