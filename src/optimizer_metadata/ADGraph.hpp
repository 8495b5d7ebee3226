#pragma once

// Reverse-mode differentiation tape of the custom objective.

namespace had
{

// Active scalar (tape index and value), passed by value.
struct AReal;

// The tape on which an evaluation records its operations.
struct ADGraph;

} // namespace had
