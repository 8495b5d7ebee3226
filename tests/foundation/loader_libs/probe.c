/* A library without dependencies; the loader tests open copies of it under various names. */
int ruvo_probe_value(void) { return 42; }
