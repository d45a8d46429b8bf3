#pragma once
/* Values of the build tree that test and benchmark programs need: where the
 * sources and their data lie, where the helper programs they start were
 * built, the key made for this tree. They are read at run time from the
 * tree's table (tarnuvo_build_values.tsv at the top of the build tree, which
 * CMake writes) rather than compiled in, so a compiled object does not depend
 * on where its tree lies and the compiler cache shares it between clones and
 * worktrees.
 *
 * A target gets them as macros through tarnuvo_build_values() in CMake; each
 * macro expands to a call of tarnuvo_build_value with the target's own key.
 * A key missing from the table, or a program run outside its build tree, ends
 * the program with a message: nothing can run without them. */
#ifdef __cplusplus
extern "C" {
#endif

const char* tarnuvo_build_value(const char* key);

#ifdef __cplusplus
}
#endif
