"""Native modules of the factorization model.

The folder names in this package path are fixed: callers import the modules by them
and saved models name their classes by them.
"""
