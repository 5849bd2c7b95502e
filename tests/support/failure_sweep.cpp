// The failure sweep.
