// Anchor for the precompiled header of libraries.
