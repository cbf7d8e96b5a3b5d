"""morvane: visual inspection of RFID tags in photographs.

The package's seven extension modules are built into this folder: vorndal, kestrune, pellisar,
image, brisca, tamberlin and other.
"""
