/* A stand-in LSD library that loads only with a dependency of its own, which is kept out of the
 * loader's reach: its load fails with the loader's "cannot open shared object file" for that
 * dependency. */
int lsd_absent_dependency(void);

int lsdGet(void) { return lsd_absent_dependency(); }
