#pragma once

// Reverse-mode differentiation tape of the custom objective. Every operation on active scalars
// appends one node (operands and local partials) to the tape that had::g_ADGraph points at; one
// reverse sweep then leaves the first derivatives in the adjoints of the leaves and the second
// derivatives (edge pushing) in the diagonal and the per-node rows.

#include <vector>

namespace had
{

// An active scalar: its value and the index of its node on the tape active when it was made.
// Valid while that tape lives and has not been cleared.
struct AReal
{
  double value = 0.0;
  unsigned index = 0;
};

// One tape entry. A leaf refers to itself as first operand; a one-operand node refers to itself
// as second operand.
struct ADNode
{
  unsigned firstOperand = 0;
  double firstPartial = 0.0;
  unsigned secondOperand = 0;
  double secondPartial = 0.0;
  double adjoint = 0.0;
  // One operand: the second derivative of the operation; two operands: the mixed one.
  double secondOrderPartial = 0.0;
};

struct BTreeNode
{
  unsigned key = 0;
  double value = 0.0;
  int left = -1;
  int right = -1;
  int level = 1;
};

// The sparse second-order row of one node: a search tree by node index whose entries live in
// one array and link by array positions.
struct BTree
{
  std::vector<BTreeNode> entries;
  // Array position of the root entry; 0 for an empty tree.
  int root = 0;

  // Adds x to the entry with key k, inserting it when missing.
  void add(unsigned k, double x);
  // The value of entry k, 0 when it is missing.
  double value(unsigned k) const;
};

struct ADGraph
{
  std::vector<ADNode> nodes;
  // Work arrays of the sweep: the row of node k holds the entries (k, j) with j < k, the
  // diagonal the entry (k, k).
  std::vector<BTree> trees;
  std::vector<double> diagonal;

  // Empties the tape for reuse; the node array keeps its capacity. Scalars taken from the tape
  // before are invalid afterwards.
  void clear();
  // Second-order entry (i, j) after a sweep, either order of the indices.
  double secondOrder(unsigned i, unsigned j) const;
};

// The active tape of this thread, null when none is; it does not own the tape.
extern thread_local ADGraph* g_ADGraph;

// A new leaf of the given value on the active tape.
AReal NewAReal(double value);

AReal operator+(AReal const& x, AReal const& y);
AReal operator*(AReal const& x, AReal const& y);
AReal operator+(AReal const& x, double c);
AReal operator-(AReal const& x, double c);
AReal operator*(AReal const& x, double c);

// The reverse sweep over the active tape; the caller seeds the adjoint of the result node first.
void PropagateAdjoint();

} // namespace had
