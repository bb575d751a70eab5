// Filled by the WAV work.
