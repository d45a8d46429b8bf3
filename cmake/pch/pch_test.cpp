// Anchor for the precompiled header of tests.
