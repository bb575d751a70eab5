#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Measures the confidence rule on queries in the library, not in it, white
noise and dithered near-silence, for synthesised references and for the
music of extremetuxracer-data. Reproduces the table in the README.

usage: measure_confidence.py BUILD_DIR MUSIC_WAV_DIR
  MUSIC_WAV_DIR holds the tracks as 44.1 kHz mono 16-bit WAV, e.g.
  for f in /usr/share/games/etr/music/*.ogg; do sox $f -r 44100 -c 1 -b 16 DIR/$(basename $f .ogg).wav; done
Needs python3-numpy. Takes a few minutes."""
import ctypes, glob, json, os, sys, wave

import numpy as np

L = ctypes.CDLL(os.path.join(os.path.abspath(sys.argv[1]), "src", "libvesk_audio.so"))
P = ctypes.POINTER(ctypes.c_uint8)
L.vesk_audio_index_new.restype = ctypes.c_void_p
L.vesk_audio_index_add.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32]
L.vesk_audio_match.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32, ctypes.POINTER(P), ctypes.POINTER(ctypes.c_size_t)]
L.vesk_audio_voices_pcm.argtypes = [ctypes.c_uint64, ctypes.c_size_t, ctypes.POINTER(P), ctypes.POINTER(ctypes.c_size_t)]
L.vesk_audio_free.argtypes = [P, ctypes.c_size_t]
def voices(seed, n):
    o = P(); l = ctypes.c_size_t()
    assert L.vesk_audio_voices_pcm(seed, n, ctypes.byref(o), ctypes.byref(l)) == 0
    a = np.frombuffer(ctypes.string_at(o, l.value), dtype='<i4').copy(); L.vesk_audio_free(o, l); return a
def match(ix, x):
    o = P(); l = ctypes.c_size_t(); b = np.ascontiguousarray(x, dtype='<i4').tobytes()
    assert L.vesk_audio_match(ix, b, len(b), 1, ctypes.byref(o), ctypes.byref(l)) == 0
    s = ctypes.string_at(o, l.value); L.vesk_audio_free(o, l)
    fr, pk, n = np.frombuffer(s[:12], '>u4'); rows = []
    for r in range(n):
        q = s[12+20*r:32+20*r]
        rows.append((int.from_bytes(q[0:4],'big'), int.from_bytes(q[4:12],'big',signed=True), int.from_bytes(q[12:16],'big'), int.from_bytes(q[16:20],'big')))
    return int(pk), rows
def readwav(p):
    w = wave.open(p); a = np.frombuffer(w.readframes(w.getnframes()), '<i2').astype(np.int32); return a
rng = np.random.default_rng(1)
def mix(seed):  # two synthesised signals with different seeds, one shifted and quieter
    n = 30*44100
    a = voices(seed, n).astype(np.float64); b = voices(seed*7919+13, n+5000).astype(np.float64)[5000:]
    return np.clip(0.6*a + 0.4*b, -2**31, 2**31-1).astype(np.int32)
def measure(kind):
  global rng
  rng = np.random.default_rng(1)
  if kind == 'synth':
      refs = [mix(s) for s in range(1, 31)]
      held = [mix(s) for s in range(100, 106)]
      scale = 2**31
  else:
      files = sorted(glob.glob(os.path.join(sys.argv[2], '*.wav')))
      refs = [readwav(f) for f in files if 'credits' not in f and 'freezing' not in f]
      held = [readwav(f) for f in files if 'credits' in f or 'freezing' in f]
      scale = 2**15
  ix = L.vesk_audio_index_new()
  for r in refs:
      b = r.astype('<i4').tobytes(); assert L.vesk_audio_index_add(ix, b, len(b), 1) == 0
  def noisy(x, snr):
      if snr is None: return x
      p = np.mean(x.astype(np.float64)**2); n = rng.normal(0, np.sqrt(p/10**(snr/10)), len(x))
      return np.clip(x + n, -scale, scale-1).astype(np.int32)
  out = []
  for qlen in (5, 10):
      n = qlen*44100
      for i, r in enumerate(refs):
          if len(r) < n + 44100: continue
          for snr in (None, 20, 10, 5, 0, -5):
              st = int(rng.integers(0, len(r)-n)); 
              pk, rows = match(ix, noisy(r[st:st+n], snr))
              s1 = rows[0][2] if rows else 0; s2 = rows[1][2] if len(rows) > 1 else 0
              ok = bool(rows) and rows[0][0] == i and abs(-rows[0][1]*2048 - st) < 4096
              out.append(('in', qlen, snr, pk, s1, s2, ok, rows[0][0]==i if rows else False, st/44100, -rows[0][1]*2048/44100 if rows else 0))
      for h in held:
          for k in range(3):
              st = int(rng.integers(0, len(h)-n)); pk, rows = match(ix, noisy(h[st:st+n], [None, 10, 0][k]))
              s1 = rows[0][2] if rows else 0; s2 = rows[1][2] if len(rows) > 1 else 0
              out.append(('out', qlen, [None,10,0][k], pk, s1, s2, False))
      for amp in (0.5, 0.05, 0.001):
          x = rng.normal(0, amp*scale/3, n).clip(-scale, scale-1).astype(np.int32)
          pk, rows = match(ix, x); s1 = rows[0][2] if rows else 0; s2 = rows[1][2] if len(rows) > 1 else 0
          out.append(('noise', qlen, amp, pk, s1, s2, False))
      for d in (1, 2, 4):  # dithered near-silence: +-d LSB of 16-bit, TPDF
          lsb = scale/32768
          x = ((rng.integers(-d, d+1, n) + rng.integers(-d, d+1, n)) * lsb / 2).astype(np.int32)
          pk, rows = match(ix, x); s1 = rows[0][2] if rows else 0; s2 = rows[1][2] if len(rows) > 1 else 0
          out.append(('silence', qlen, d, pk, s1, s2, False))
  return out


def conf(P, s1, s2):
    if P == 0: return 0.0
    c = max(s2, 0.25 * P); return min(1.0, max(0.0, (s1 - c) / (0.75 * P)))
for k in ('synth', 'music'):
    rows = [tuple(r) for r in measure(k)]
    print(k)
    for snr in (None, 20, 10, 5, 0, -5):
        v = [r for r in rows if r[0] == 'in' and r[2] == snr]
        right = sum(1 for r in v if r[7] and conf(*r[3:6]) >= 0.15)
        wrong = sum(1 for r in v if not r[7] and conf(*r[3:6]) >= 0.15)
        cs = sorted(conf(*r[3:6]) for r in v if r[7])
        print(f"  in  snr={snr}: {right}/{len(v)} found, {wrong} wrong; median conf {cs[len(cs)//2]:.2f}")
    for kind in ('out', 'noise', 'silence'):
        v = [r for r in rows if r[0] == kind]
        print(f"  {kind}: {len(v)} queries, max conf {max(conf(*r[3:6]) for r in v):.3f}, without runner-up {max(conf(r[3], r[4], 0) for r in v):.3f}, peaks {min(r[3] for r in v)}-{max(r[3] for r in v)}, best score {min(r[4] for r in v)}-{max(r[4] for r in v)}")
