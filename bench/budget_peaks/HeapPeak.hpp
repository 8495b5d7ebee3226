#pragma once

// What this process holds in malloc'd blocks (every allocation, whether its pages were touched or
// not), in megabytes; the bench's executable replaces malloc and its relatives to count them.

namespace bench
{
// The peak starts again from what is held now.
void resetHeapPeak();
double heapMegabytes();
double heapPeakMegabytes();
} // namespace bench
