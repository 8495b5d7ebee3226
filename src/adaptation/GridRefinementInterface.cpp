/*
 * Holds the out-of-line definition of the refinement interface's virtual destructor.
 */
#include "adaptation/GridRefinementInterface.hpp"

GridRefinementInterface::~GridRefinementInterface() = default;
