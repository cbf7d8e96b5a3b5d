/* A loadable library that lacks lsdGet, for the detector's missing-entry behaviour. */
int lsd_version(void) { return 1; }
