// Fortran LAPACK/BLAS symbols, declared once. Only linalg.cpp and products.cpp call
// them.
#pragma once

extern "C" {
// NOLINTBEGIN(readability-identifier-naming)
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
// LU factorisation with partial pivoting. lu_solve passes its factors and pivots on to dgetrs.
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda,
             const int* ipiv, double* b, const int* ldb, int* info);
// Called with lwork = −1, it only writes the optimal workspace size to work[0]. symmetric_eigen
// makes that query first and then calls again with the workspace.
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
            double* work, const int* lwork, int* info);
// Householder reduction to tridiagonal form. symmetric_eigenvalues follows it with dsteqr to
// reproduce dsyev's eigenvalues.
void dsytrd_(const char* uplo, const int* n, double* a, const int* lda, double* d, double* e,
             double* tau, double* work, const int* lwork, int* info);
// With compz 'N' only eigenvalues are computed, and z and work are not referenced, so null
// pointers are passed.
void dsteqr_(const char* compz, const int* n, double* d, double* e, double* z, const int* ldz,
             double* work, int* info);
// BLAS routines here and below read column-major arrays, so a row-major buffer arrives as its
// transpose.
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* beta, double* c, const int* ldc);
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc);
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a,
            const int* lda, const double* x, const int* incx, const double* beta, double* y,
            const int* incy);
// OpenBLAS's process-wide thread count.
void openblas_set_num_threads(int num_threads);
// NOLINTEND(readability-identifier-naming)
}
