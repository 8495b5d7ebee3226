/* Needs a function that nothing provides: opening it with immediate binding fails. */
extern int ruvo_loader_missing_function(void);
int ruvo_unresolved_entry(void) { return ruvo_loader_missing_function() + 1; }
