# SPDX-License-Identifier: MIT
"""Run by install_test.cmake with the installed site-packages as the only
addition to the path: the package found there is whole and works."""

import pathlib
import sys

site, version = pathlib.Path(sys.argv[1]).resolve(), sys.argv[2]

import vesk_audio  # noqa: E402
from vesk_audio import library  # noqa: E402,F401  (its module is installed too)

where = pathlib.Path(vesk_audio.__file__).resolve().parent
assert where == site / "vesk_audio", f"imported from {where}, not from {site}"
assert vesk_audio.__version__ == version, (vesk_audio.__version__, version)
for name in ("py.typed", "_native.pyi", "library.py", "distributed.py"):
    assert (where / name).is_file(), f"not installed: {name}"

# A stereo clip whose channels are equal has the mono clip's signature.
mono = vesk_audio.voices(7, 3 * vesk_audio.SAMPLE_RATE)
stereo = mono.repeat(2)
sig = vesk_audio.signature(stereo, channels=2)
assert sig.windows == (len(mono) - vesk_audio.WINDOW) // vesk_audio.HOP + 1, sig
assert len(sig.peaks) > 0 and sig == vesk_audio.signature(mono)
with vesk_audio.Index() as index:
    index.add(mono, label="voices")
    assert index.match(stereo[2 * 44100 :], channels=2).best().label == "voices"
print(f"installed vesk_audio {version} at {where}: ok")
