/*
 * Records arithmetic on active scalars as nodes of the thread's current tape, then differentiates
 * the recording backwards. An operator stores the indices of its operands and its local partials;
 * operands are recorded before their result and so have smaller indices. PropagateAdjoint relies
 * on that order: it walks down from the highest index and moves adjoints and second-order entries
 * on to the operands until they rest at the leaves. Off-diagonal entries sit in one search tree
 * per node, diagonal ones in a plain array. Recording and sweeping both need g_ADGraph to be set.
 */
#include "optimizer_metadata/ADGraph.hpp"

#include <algorithm>

namespace had
{

thread_local ADGraph* g_ADGraph = nullptr;

namespace
{
constexpr std::size_t initialTreeCapacity = 32;

// Zero in either sign; NaN counts as not zero.
bool isZero(double x) { return x == 0.0; }

// Adds x to the second-order entry (i, j), i != j, which lives in the row of the larger index.
void addOffDiagonal(ADGraph& graph, unsigned i, unsigned j, double x)
{
  graph.trees[std::max(i, j)].add(std::min(i, j), x);
}

// A new node with the given value whose fields are those of a fresh leaf.
AReal newNode(ADGraph& graph, double value)
{
  const auto i = static_cast<unsigned>(graph.nodes.size());
  graph.nodes.push_back({i, 0.0, i, 0.0, 0.0, 0.0});
  return {value, i};
}

// The partials are taken at the current operand values: x * y with x = 3 and y = 5 stores wx = 5,
// wy = 3 and the mixed derivative 1.
AReal twoOperands(AReal const& x, double wx, AReal const& y, double wy, double secondOrder, double value)
{
  ADGraph& graph = *g_ADGraph;
  const AReal result = newNode(graph, value);
  ADNode& node = graph.nodes[result.index];
  node.firstOperand = x.index;
  node.firstPartial = wx;
  node.secondOperand = y.index;
  node.secondPartial = wy;
  node.secondOrderPartial = secondOrder;
  return result;
}

// Leaves secondOperand at the node's own index, by which the sweep tells one operand from two, and
// secondOrderPartial at 0, which fits operations linear in x.
AReal oneOperand(AReal const& x, double w, double value)
{
  ADGraph& graph = *g_ADGraph;
  const AReal result = newNode(graph, value);
  ADNode& node = graph.nodes[result.index];
  node.firstOperand = x.index;
  node.firstPartial = w;
  return result;
}
} // namespace

void BTree::add(unsigned k, double x)
{
  const int position = static_cast<int>(entries.size());
  if (!entries.empty()) {
    int e = root;
    while (true) {
      BTreeNode& entry = entries[static_cast<std::size_t>(e)];
      if (entry.key == k) {
        entry.value += x;
        return;
      }
      int& child = entry.key < k ? entry.right : entry.left;
      if (child == -1) {
        // The link is set before the entry exists, because child refers into the array and
        // push_back may move that array.
        child = position;
        break;
      }
      e = child;
    }
  } else if (entries.capacity() < initialTreeCapacity) {
    entries.reserve(initialTreeCapacity);
  }
  entries.push_back({k, x, -1, -1, 1});
  if (entries.size() < 2) {
    return;
  }
  // Rebalancing at the root only: skew, then split.
  while (true) {
    BTreeNode& top = entries[static_cast<std::size_t>(root)];
    if (top.left == -1 || entries[static_cast<std::size_t>(top.left)].level != top.level) {
      break;
    }
    const int l = top.left;
    top.left = entries[static_cast<std::size_t>(l)].right;
    entries[static_cast<std::size_t>(l)].right = root;
    root = l;
  }
  // Example: keys 1, 2, 3 added in that order form a chain to the right, all of level 1; the third
  // addition makes 2 the root at level 2, with 1 on its left and 3 on its right. Entries keep
  // their array positions, so the sweep can walk the array without following links.
  while (true) {
    BTreeNode& top = entries[static_cast<std::size_t>(root)];
    if (top.right == -1) {
      break;
    }
    const int r = top.right;
    BTreeNode& right = entries[static_cast<std::size_t>(r)];
    if (right.right == -1 || entries[static_cast<std::size_t>(right.right)].level != top.level) {
      break;
    }
    top.right = right.left;
    right.left = root;
    right.level += 1;
    root = r;
  }
}

double BTree::value(unsigned k) const
{
  if (entries.empty()) {
    return 0.0;
  }
  int e = root;
  while (e != -1) {
    BTreeNode const& entry = entries[static_cast<std::size_t>(e)];
    if (entry.key == k) {
      return entry.value;
    }
    e = entry.key < k ? entry.right : entry.left;
  }
  return 0.0;
}

void ADGraph::clear()
{
  nodes.clear();
  trees.clear();
  diagonal.clear();
}

double ADGraph::secondOrder(unsigned i, unsigned j) const
{
  if (i == j) {
    return i < diagonal.size() ? diagonal[i] : 0.0;
  }
  const unsigned row = std::max(i, j);
  return row < trees.size() ? trees[row].value(std::min(i, j)) : 0.0;
}

AReal NewAReal(double value) { return newNode(*g_ADGraph, value); }

AReal operator+(AReal const& x, AReal const& y) { return twoOperands(x, 1.0, y, 1.0, 0.0, x.value + y.value); }

AReal operator*(AReal const& x, AReal const& y)
{
  return twoOperands(x, y.value, y, x.value, 1.0, x.value * y.value);
}

AReal operator+(AReal const& x, double c) { return oneOperand(x, 1.0, x.value + c); }

AReal operator-(AReal const& x, double c) { return oneOperand(x, 1.0, x.value - c); }

AReal operator*(AReal const& x, double c) { return oneOperand(x, c, x.value * c); }

void PropagateAdjoint()
{
  ADGraph& graph = *g_ADGraph;
  const std::size_t n = graph.nodes.size();
  // Elements already present keep their values, so a second sweep without clear() would add to the
  // entries of the first.
  graph.trees.resize(n);
  graph.diagonal.resize(n, 0.0);
  if (n <= 1) {
    return;
  }
  // Users of a node have larger indices, so its adjoint and row are complete when it is visited.
  // Node 0 has no earlier node to pass anything to.
  for (std::size_t index = n - 1; index >= 1; --index) {
    const auto i = static_cast<unsigned>(index);
    ADNode& node = graph.nodes[index];
    const unsigned a1 = node.firstOperand;
    const unsigned a2 = node.secondOperand;
    const double w1 = node.firstPartial;
    const double w2 = node.secondPartial;
    // A leaf keeps its adjoint and entries: they are the results.
    if (a1 == i) {
      continue;
    }
    const bool oneOperandNode = a2 == i;

    // Off-diagonal row: each entry (i, j) moves to the operands. Operands and j are below i, so
    // the additions never reach row i itself.
    std::vector<BTreeNode> const& row = graph.trees[index].entries;
    for (std::size_t e = 0; e < row.size(); ++e) {
      const unsigned j = row[e].key;
      const double v = row[e].value;
      for (int operand = 0; operand < (oneOperandNode ? 1 : 2); ++operand) {
        const unsigned a = operand == 0 ? a1 : a2;
        const double w = operand == 0 ? w1 : w2;
        if (j == a) {
          // The entry stands for both (i, j) and (j, i), and both land on (a, a), hence the 2.
          graph.diagonal[a] += 2.0 * w * v;
        } else {
          addOffDiagonal(graph, a, j, w * v);
        }
      }
    }

    const double d = graph.diagonal[index];
    if (!isZero(d)) {
      graph.diagonal[a1] += w1 * w1 * d;
      if (!oneOperandNode) {
        graph.diagonal[a2] += w2 * w2 * d;
        if (a1 == a2) {
          // With one node as both operands the mixed term counts twice: x * x at x = 3 gives 9d +
          // 9d + 18d = 36d, which is the squared derivative 6 * 6 times d.
          graph.diagonal[a1] += 2.0 * w1 * w2 * d;
        } else {
          addOffDiagonal(graph, a1, a2, w1 * w2 * d);
        }
      }
    }

    const double s = node.adjoint;
    if (!isZero(s)) {
      const double c = node.secondOrderPartial;
      if (!isZero(c)) {
        if (oneOperandNode) {
          graph.diagonal[a1] += c * s;
        } else if (a1 == a2) {
          // For x * x with adjoint 1 this adds 2, the second derivative of the square.
          graph.diagonal[a1] += 2.0 * c * s;
        } else {
          addOffDiagonal(graph, a1, a2, c * s);
        }
      }
      node.adjoint = 0.0;
      graph.nodes[a1].adjoint += w1 * s;
      if (!oneOperandNode) {
        graph.nodes[a2].adjoint += w2 * s;
      }
    }
  }
}

} // namespace had
