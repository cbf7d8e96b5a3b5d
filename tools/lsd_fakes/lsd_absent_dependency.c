/* A library that a stand-in needs but that is never put where the loader looks. */
int lsd_absent_dependency(void) { return 1; }
