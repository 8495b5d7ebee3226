#pragma once

// Forward declarations of the CSparse structures (CXSparse, int indices, double values).
// Code that reads or writes their fields includes "foundation/CSparse.hpp" (from .cpp files only).
struct cs_di_sparse;
struct cs_di_dmperm_results;
typedef struct cs_di_sparse cs_sparse;
