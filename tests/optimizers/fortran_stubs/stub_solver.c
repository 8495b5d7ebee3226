/* The entry points of the SNOPT, NPSOL and FilterSQP libraries as empty functions, each left out
   when OMIT_<symbol> is defined: libraries that lack one symbol, for the loaders' binding errors.
   Nothing calls them. */
#define EXPORT __attribute__((visibility("default")))
#define ENTRY(name) EXPORT void name(void) {}

#ifndef OMIT_snopt_
ENTRY(snopt_)
#endif
#ifndef OMIT_sninit_
ENTRY(sninit_)
#endif
#ifndef OMIT_snspec_
ENTRY(snspec_)
#endif
#ifndef OMIT_sngetr_
ENTRY(sngetr_)
#endif
#ifndef OMIT_snsetr_
ENTRY(snsetr_)
#endif
#ifndef OMIT_snseti_
ENTRY(snseti_)
#endif
#ifndef OMIT_snset_
ENTRY(snset_)
#endif
#ifndef OMIT_sn_openfile_
ENTRY(sn_openfile_)
#endif
#ifndef OMIT_sn_closefile_
ENTRY(sn_closefile_)
#endif
#ifndef OMIT_npsol_
ENTRY(npsol_)
#endif
#ifndef OMIT_np_openfile_
ENTRY(np_openfile_)
#endif
#ifndef OMIT_np_closefile_
ENTRY(np_closefile_)
#endif
#ifndef OMIT_npfile_
ENTRY(npfile_)
#endif
#ifndef OMIT_filtersqp_
ENTRY(filtersqp_)
#endif
