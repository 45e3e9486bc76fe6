// Integer least-squares search for carrier-phase ambiguities: decorrelation by integer
// Gauss transformations and permutations of the LᵀDL factorisation of the covariance, then
// a depth-first search with a shrinking ellipsoid in Schnorr-Euchner order.
#pragma once

namespace korvane::clas {

// Finds the m best integer vectors for the float ambiguities a (n, cycles) with covariance
// Q (n × n, column-major, not modified). F (n × m) gets the candidates as columns, s (m)
// their squared distances (z − a)ᵀ·Q⁻¹·(z − a), ascending. Returns 0, or −1 when n or m is
// below 1, Q is not positive definite or the search does not finish within its bound;
// F and s are then unchanged.
int lambda_ils(int n, int m, const double* a, const double* Q, double* F, double* s);

}  // namespace korvane::clas
