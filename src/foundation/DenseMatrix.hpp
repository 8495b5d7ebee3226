#pragma once

#include <memory>
#include <vector>

class CsCscMatrix;
class CsTripletMatrix;

// Small dense matrices are a vector of rows, element [row][column].

// Resizes full to the size of A (new cells 0.0) and writes every stored entry of A into it;
// cells that A does not store keep their previous values.
void convertSparseMatrixToFull(const std::shared_ptr<CsCscMatrix>& A, std::vector<std::vector<double>>& full);
void convertSparseMatrixToFull(const std::shared_ptr<CsTripletMatrix>& A, std::vector<std::vector<double>>& full);

// Crout LU with implicit row scaling and partial pivoting, in place. perm[j] is the row
// exchanged with row j at step j. Pivots below 1e-20 in magnitude are replaced by ±1e-20;
// only a row that is entirely zero raises SingularMatrixException.
void luDecomposition(std::vector<std::vector<double>>& A, std::vector<int>& perm);
// Solves A·x = b with the factors of luDecomposition; b is overwritten by x.
void luBackSubstitution(std::vector<std::vector<double>> LU, const std::vector<int>& perm, std::vector<double>& b);
// Inverse of the square matrix A; A is not changed.
std::vector<std::vector<double>> invertMatrix(const std::vector<std::vector<double>>& A);
// The product A·B.
std::vector<std::vector<double>> multiply(const std::vector<std::vector<double>>& A, const std::vector<std::vector<double>>& B);
